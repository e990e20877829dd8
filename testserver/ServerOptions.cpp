/*
 * Turns the command line into ServerOptions and derives host names from it. parse reads name-value
 * pairs, where a later value replaces an earlier one, except --fault, which accumulates. It then
 * fills defaults and checks the DNS parts and the manifest hash start, throwing
 * std::invalid_argument on any failure. hostsFor joins admin id, code name, flavor, optional site
 * and domain, and its first result builds the default error link.
 */
#include "ServerOptions.h"

#include <stdexcept>

#include "Digest.h"
#include "KorvelLines.h"

namespace tavi {

namespace {

// Host names are built from these values, so each must be a DNS name of
// letters, digits and hyphens (dots only where several labels are allowed).
bool validDnsName(const std::string& name, bool dots) {
    // 253 is the longest DNS name allowed. A name may not start or end with a hyphen or dot, and
    // the final test still refuses "a..b" when dots are allowed.
    if (name.empty() || name.size() > 253 || name.front() == '-' || name.front() == '.' ||
        name.back() == '-' || name.back() == '.') {
        return false;
    }
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || (dots && c == '.');
        if (!ok) return false;
    }
    return name.find("..") == std::string::npos;
}

uint16_t portOf(const std::string& text) {
    auto port = parseDecimal(text);
    // Zero passes this test, so a port of 0 is accepted as given.
    if (!port || *port > 65535) throw std::invalid_argument("bad port: " + text);
    return static_cast<uint16_t>(*port);
}

}  // namespace

ServerOptions ServerOptions::parse(int argc, char** argv) {
    ServerOptions options;
    auto& s = options.settings;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        // Every option takes a value, so an option name given as the last argument is an error.
        if (i + 1 >= argc) throw std::invalid_argument("missing value after " + name);
        std::string value = argv[++i];
        if (name == "--store")
            options.store = value;
        else if (name == "--certs")
            options.certs = value;
        else if (name == "--accounts")
            options.accounts = value;
        else if (name == "--write-deployment")
            options.deploymentFile = value;
        else if (name == "--korvel-port")
            options.korvelPort = portOf(value);
        else if (name == "--vesk-port")
            options.veskPort = portOf(value);
        else if (name == "--admin")
            s.rootAdminId = value;
        else if (name == "--codename")
            options.codeName = value;
        else if (name == "--domain")
            s.domain = value;
        else if (name == "--site")
            s.site = value;
        else if (name == "--server-version")
            s.serverVersion = value;
        else if (name == "--latest-version")
            s.latestVersion = value;
        else if (name == "--update-file")
            s.updateFile = std::filesystem::absolute(value);
        else if (name == "--manifest-hash-start")
            options.manifestHashStart = value;
        else if (name == "--error-link-format")
            options.errorLinkFormat = value;
        else if (name == "--fault")
            s.fixedFaults.push_back(value);
        else if (name == "--control")
            s.controlFile = value;
        else if (name == "--parent")
            options.parent = static_cast<pid_t>(std::stol(value));
        else
            throw std::invalid_argument("unknown option " + name);
    }
    // The checks run after the loop, so options may come in any order, and the ServerSettings
    // defaults are checked as well.
    if (options.store.empty() || options.accounts.empty()) {
        throw std::invalid_argument("--store and --accounts are required");
    }
    if (options.certs.empty()) options.certs = options.store / "certs";
    bool siteOk = s.site.empty() || validDnsName(s.site, false);
    if (!validDnsName(s.rootAdminId, false) || !validDnsName(options.codeName, false) ||
        !validDnsName(s.domain, true) || !siteOk) {
        throw std::invalid_argument("--admin, --codename, --site and --domain must be DNS labels");
    }
    if (!options.manifestHashStart.empty() && !isLowerHex(options.manifestHashStart, 40)) {
        throw std::invalid_argument("--manifest-hash-start needs 40 lower-case hex digits");
    }
    if (options.errorLinkFormat.empty()) {
        // Built from the first host, the one without the site.
        options.errorLinkFormat = "https://" + options.hostsFor("client")[0] + "/errors/%s";
    }
    return options;
}

std::vector<std::string> ServerOptions::hostsFor(const std::string& flavor) const {
    // With the defaults (admin 1234, code name tavi, domain tavi.test), flavor "client" gives
    // r1234.tavi.client.tavi.test. A site "eu" adds r1234.tavi.client.eu.tavi.test.
    std::string label = "r" + settings.rootAdminId + "." + codeName + "." + flavor;
    std::vector<std::string> hosts{label + "." + settings.domain};
    if (!settings.site.empty())
        hosts.push_back(label + "." + settings.site + "." + settings.domain);
    return hosts;
}

}  // namespace tavi
