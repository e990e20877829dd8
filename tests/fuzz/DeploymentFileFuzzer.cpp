// The deployment file: every accessor either answers its checked value or raises the
// deployment error, whatever the file holds.
#include "foundation/DeploymentSettings.h"
#include "foundation/QVRException.h"
#include "fuzz/FuzzSupport.h"

using namespace tavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The fuzzer input is treated as text, and the name given is used only as the file name.
    auto settings = DeploymentSettings::parse(fuzz::text(data, size), "deployment.conf");
    // Called only to exercise it; the list of problems is discarded.
    settings.problems();
    // Each string accessor is taken as a member pointer, so the loop below can call all of them
    // alike.
    const std::string& (DeploymentSettings::*const accessors[])() const = {
        &DeploymentSettings::rootAdminNumber,  &DeploymentSettings::productCodeName,
        &DeploymentSettings::domain,           &DeploymentSettings::genericKey,
        &DeploymentSettings::configurationKey, &DeploymentSettings::manifestHashStart,
        &DeploymentSettings::downloadBaseUrl,  &DeploymentSettings::errorLinkFormat,
        &DeploymentSettings::supportEmail,     &DeploymentSettings::websiteUrl,
        &DeploymentSettings::websiteName,      &DeploymentSettings::registrationUrl,
        &DeploymentSettings::registrationSource, &DeploymentSettings::caBundle,
    };
    for (auto accessor : accessors) {
        try {
            (settings.*accessor)();
        } catch (const QVRException&) {
        }
    }
    try {
        settings.connectTo();
    } catch (const QVRException&) {
    }
    // libFuzzer expects 0 from every input that has run.
    return 0;
}
