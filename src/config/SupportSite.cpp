/*
 * Builds the support address and web links from the deployment settings. Each value goes through
 * valueOrEmpty, so a failing accessor gives an empty string; fallbacks and the registration query
 * are then applied.
 */
#include "config/SupportSite.h"

#include "foundation/DeploymentSettings.h"
#include "foundation/QVRException.h"

namespace tavi {

namespace {

std::string valueOrEmpty(const DeploymentSettings& settings,
                         const std::string& (DeploymentSettings::*accessor)() const) {
    try {
        // Calls the given member accessor on settings, so one helper serves every field.
        return (settings.*accessor)();
    } catch (const QVRException&) {
        return {};  // current() has logged what is wrong with the file
    }
}

}  // namespace

SupportSite SupportSite::fromDeployment() {
    auto settings = DeploymentSettings::current();
    SupportSite site;
    site.supportEmail = valueOrEmpty(*settings, &DeploymentSettings::supportEmail);
    // An empty address becomes the generic text shown in its place.
    if (site.supportEmail.empty()) site.supportEmail = "Tavi support";
    site.websiteUrl = valueOrEmpty(*settings, &DeploymentSettings::websiteUrl);
    site.websiteName = valueOrEmpty(*settings, &DeploymentSettings::websiteName);
    const std::string registration = valueOrEmpty(*settings, &DeploymentSettings::registrationUrl);
    const std::string source = valueOrEmpty(*settings, &DeploymentSettings::registrationSource);
    if (!registration.empty() && !source.empty()) {
        // The source is appended as a new query or an added parameter: "reg" with source "s"
        // becomes "reg?source=s", and "reg?a=1" becomes "reg?a=1&source=s". If either part is
        // empty, no link is made.
        const char separator = registration.find('?') == std::string::npos ? '?' : '&';
        site.registrationLink = registration + separator + "source=" + source;
    }
    // An empty name falls back to the URL, which may itself be empty.
    if (site.websiteName.empty()) site.websiteName = site.websiteUrl;
    return site;
}

}  // namespace tavi
