#pragma once

#include <string>

namespace tavi {

// The service's support address and web pages as the configuration application's texts and
// links name them, from the deployment file. A missing or invalid value is logged once and
// reads as empty (a link that is empty is not offered); the address then reads "Tavi support".
struct SupportSite {
    std::string supportEmail;
    std::string websiteUrl;
    std::string websiteName;
    // The registration page with this platform's "source" parameter.
    std::string registrationLink;

    // Reads DeploymentSettings::current(); never raises.
    static SupportSite fromDeployment();
};

}  // namespace tavi
