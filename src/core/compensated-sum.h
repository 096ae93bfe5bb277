// A sum of many doubles that keeps what each addition rounds away (Neumaier's form of Kahan summation), so that
// a million readings add up to what their digits say, whatever their order and size.
#pragma once

#include <cmath>

class CompensatedSum
{
public:
    void add(double value)
    {
        const double sum = m_sum + value;
        // The lost low-order part comes from whichever of the two is the smaller.
        if (std::fabs(m_sum) >= std::fabs(value))
            m_compensation += (m_sum - sum) + value;
        else
            m_compensation += (value - sum) + m_sum;
        m_sum = sum;
    }
    // Multiplies what was summed so far, the rounded-away part with it.
    void scale(double factor)
    {
        m_sum *= factor;
        m_compensation *= factor;
    }
    double value() const { return m_sum + m_compensation; }

private:
    double m_sum = 0.0;
    double m_compensation = 0.0;
};
