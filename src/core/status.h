// Status: how every function of core that can fail tells its outcome. A failure has a kind, for the code that acts
// on it, and a text, which the front ends show as it is; success has neither. StatusOr<T> carries a function's
// value, or its failure instead.
#pragma once

#include <QString>

#include <optional>
#include <utility>

class Status
{
public:
    enum class Kind {
        Ok,
        // The input does not say what it must: a value typed, a file's content.
        Invalid,
        // The system refused or failed: a file, a folder, a disk.
        System,
        // Another recording or program holds it.
        InUse,
        // It cannot be had here, and the caller may go on without it (a lock on something that takes none).
        Unsupported,
        // Stopped on request before it was done.
        Cancelled,
    };

    // Success.
    Status() = default;
    static Status invalid(const QString &text) { return Status(Kind::Invalid, text); }
    static Status system(const QString &text) { return Status(Kind::System, text); }
    static Status inUse(const QString &text) { return Status(Kind::InUse, text); }
    static Status unsupported(const QString &text = QString()) { return Status(Kind::Unsupported, text); }
    static Status cancelled(const QString &text) { return Status(Kind::Cancelled, text); }

    bool isOk() const { return m_kind == Kind::Ok; }
    explicit operator bool() const { return isOk(); }
    Kind kind() const { return m_kind; }
    // What the user reads about the failure; empty on success.
    const QString &text() const { return m_text; }

private:
    Status(Kind kind, const QString &text) : m_kind(kind), m_text(text) {}

    Kind m_kind = Kind::Ok;
    QString m_text;
};

template <typename T> class StatusOr
{
public:
    StatusOr(T value) : m_value(std::move(value)) {}
    // A failure: a status of success carries no value, and is taken for none.
    StatusOr(Status failure) : m_status(failure.isOk() ? Status::system(QString()) : std::move(failure)) {}

    bool isOk() const { return m_status.isOk(); }
    explicit operator bool() const { return isOk(); }
    const Status &status() const { return m_status; }
    Status::Kind kind() const { return m_status.kind(); }
    const QString &text() const { return m_status.text(); }

    // The value; asking a failure for one ends the program.
    const T &value() const & { return m_value.value(); }
    T &value() & { return m_value.value(); }
    T &&value() && { return std::move(m_value.value()); }
    const T &operator*() const & { return m_value.value(); }
    const T *operator->() const { return &m_value.value(); }

private:
    std::optional<T> m_value;
    Status m_status;
};

// A StatusOr equals a value when it holds that value.
template <typename T> bool operator==(const StatusOr<T> &result, const T &value)
{
    return result.isOk() && result.value() == value;
}

template <typename T> bool operator!=(const StatusOr<T> &result, const T &value)
{
    return !(result == value);
}
