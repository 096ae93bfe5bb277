/*
 * Puts the identity constants on QCoreApplication and, with glibc only, fixes malloc's mapping
 * threshold.
 */
#include "application.h"

#include <QCoreApplication>

#ifdef __GLIBC__
#include <malloc.h>
#endif

void Application::setIdentity()
{
    QCoreApplication::setOrganizationName(QString::fromLatin1(organizationName));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(organizationDomain));
    QCoreApplication::setApplicationName(QString::fromLatin1(name));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(version));
}

void Application::keepLargeBuffersMapped()
{
#ifdef __GLIBC__
    // Setting the threshold explicitly stops glibc from raising it later.
    mallopt(M_MMAP_THRESHOLD, ownMappingBytes);
#endif
}
