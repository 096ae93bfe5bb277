// The program's identity, which also names its settings store.
#pragma once

namespace Application {
constexpr char organizationName[] = "TALVO";
constexpr char organizationDomain[] = "talvo.example";
constexpr char name[] = "thermavik";
constexpr char version[] = "1.8";

// Sets the identity on QCoreApplication; must run before the settings store is used.
void setIdentity();
} // namespace Application
