// The program's identity, which also names its settings store.
#pragma once

namespace Application {
constexpr char organizationName[] = "TALVO";
constexpr char organizationDomain[] = "talvo.example";
constexpr char name[] = "thermavik";
constexpr char version[] = "1.8";

// Sets the identity on QCoreApplication; must run before the settings store is used.
void setIdentity();

// Buffers of this size and more get a mapping of their own, which goes back to the system when they are freed.
constexpr int ownMappingBytes = 128 * 1024;
// For the window, which may run for days: keeps the C library from carving large buffers out of its heap. The
// console's text is one such buffer, and a new one is allocated each time the text is compacted; glibc raises
// its mapping threshold above a buffer once the first is freed, and from then on each new copy lands in the
// heap, whose holes it cannot hand back, so the window grew by megabytes an hour while its data stayed the
// same. This fixes the threshold at its initial value. Call before anything is allocated.
void keepLargeBuffersMapped();
} // namespace Application
