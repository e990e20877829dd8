/*
 * Answers one HTTP/1.1 request per connection. readRequest parses the request line, query and
 * headers, answer picks a handler by method and path, and send writes the status, headers and
 * body. Every request except the update download needs an X-MULTI-DC header and Basic credentials
 * checked against the account store. Faults from the settings make handlers refuse on purpose, and
 * most refusals come back as status 200 with an ERROR text.
 */
#include "VeskService.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "Digest.h"
#include "KorvelLines.h"

namespace tavi {

namespace {

// Either limit ends the request without an answer: more than 100 header lines before the blank
// one, or any line over 16384 bytes.
constexpr size_t kMaxHeaders = 100;
constexpr size_t kMaxLine = 16384;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Example: "a%20b" becomes "a b". A percent sign without two hex digits after it stays as it is,
// and a plus sign is not turned into a space.
std::string urlDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string base64Decode(const std::string& text) {
    // Empty text, or text whose length is not a multiple of 4, gives an empty result, which
    // authenticate reports as a missing password.
    if (text.empty() || text.size() % 4 != 0) return {};
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return {};
    // EVP_DecodeBlock counts padding as zero bytes, so they are cut: 4 characters ending in "=="
    // decode to 3 bytes, and the 2 padding characters leave 1.
    size_t padding = text.size() - text.find_last_not_of('=') - 1;
    out.resize(static_cast<size_t>(n) - std::min<size_t>(padding, n));
    return out;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// answer produces only 200, 400, 401, 404 and 405, so the default stands for 405.
const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        default:
            return "Method Not Allowed";
    }
}

}  // namespace

VeskService::VeskService(AccountStore& accounts, const ServerSettings& settings)
    : accounts_(accounts), settings_(settings) {}

void VeskService::serve(TlsConnection& connection) const {
    Request request;
    // On a malformed or cut-off request nothing is written, and the listener closes the connection
    // once this returns.
    if (!readRequest(connection, request)) return;
    send(connection, request, answer(request));
}

bool VeskService::readRequest(TlsConnection& connection, Request& request) {
    std::string line;
    if (!connection.readLine(line, kMaxLine)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto parts = splitAt(line, ' ');
    // The request line must split into exactly method, target and version, e.g. "GET
    // /client/get_config HTTP/1.1".
    if (parts.size() != 3) return false;
    request.method = parts[0];
    auto question = parts[1].find('?');
    request.path = parts[1].substr(0, question);
    if (question != std::string::npos) {
        for (const auto& pair : splitAt(std::string_view(parts[1]).substr(question + 1), '&')) {
            auto eq = pair.find('=');
            // Pairs without '=' are skipped, and a repeated key keeps its last value.
            if (eq == std::string::npos) continue;
            request.query[urlDecode(pair.substr(0, eq))] = urlDecode(pair.substr(eq + 1));
        }
    }
    // count runs from 0 to 100, so up to 100 header lines plus the blank one are read; lines
    // without a colon still count.
    for (size_t count = 0; count <= kMaxHeaders; ++count) {
        if (!connection.readLine(line, kMaxLine)) return false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) return true;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        // Only leading spaces are stripped, and a repeated header name keeps its last value.
        value.erase(0, value.find_first_not_of(' '));
        request.headers[lower(line.substr(0, colon))] = value;
    }
    return false;
}

VeskService::Response VeskService::answer(const Request& request) const {
    if (request.method != "GET" && request.method != "HEAD") return {405, "", {}};
    const std::string updates = "/updates/";
    // The update download is matched before the X-MULTI-DC and credential checks, so it needs
    // neither.
    if (request.path.rfind(updates, 0) == 0) return updateFile(request.path.substr(updates.size()));
    if (!request.headers.count("x-multi-dc")) return {400, "ERROR: X-MULTI-DC EXPECTED", {}};
    // Read once, so every check in this request sees the same faults.
    auto faults = settings_.faults();
    std::string refusal;
    auto user = authenticate(request, faults, refusal);
    if (user.empty()) return {401, refusal, {{"VESK-Response", refusal}}};
    if (request.path == "/client/machine_get_info") return machineGetInfo(request, user, faults);
    if (request.path == "/client/machine_set_encryption") {
        return machineSetEncryption(request, user);
    }
    if (request.path == "/client/get_config") return getConfig(faults);
    // Unknown paths are reported only after authentication; without credentials they get 401.
    return {404, "ERROR: UNKNOWN METHOD", {}};
}

// Returns the user name as sent, the text before the first colon of the decoded credentials. The
// password after it may contain colons and is checked by its SHA-1 hex.
std::string VeskService::authenticate(const Request& request, const Faults& faults,
                                      std::string& refusal) const {
    auto it = request.headers.find("authorization");
    const std::string basic = "Basic ";
    if (it == request.headers.end() || it->second.rfind(basic, 0) != 0) {
        refusal = "ERROR: NO USER SENT";
        return {};
    }
    auto credentials = base64Decode(it->second.substr(basic.size()));
    auto colon = credentials.find(':');
    if (colon == std::string::npos) {
        refusal = "ERROR: NO PASSWORD SENT";
        return {};
    }
    auto user = credentials.substr(0, colon);
    auto login = accounts_.check(user, sha1Hex(credentials.substr(colon + 1)));
    if (login == AccountStore::Login::unknownUser) {
        refusal = "ERROR: COULD NOT FIND USER";
    } else if (login == AccountStore::Login::wrongPassword || faults.has("login-refused")) {
        refusal = "ERROR: INVALID PASSWORD";
    } else {
        return user;
    }
    return {};
}

VeskService::Response VeskService::machineGetInfo(const Request& request, const std::string& user,
                                                  const Faults& faults) const {
    // upgrade-required is answered even before the machineid check.
    if (faults.has("upgrade-required")) return {200, "ERROR: CLIENT UPGRADE REQUIRED", {}};
    auto id = request.query.find("machineid");
    if (id == request.query.end()) return {200, "ERROR: NO MACHINE SENT", {}};
    if (faults.has("unknown-machine")) return {200, "ERROR: COULD NOT FIND MACHINE", {}};
    auto machine = accounts_.registerMachine(user, id->second);
    if (!machine) return {200, "ERROR: MACHINE CREATION FAILED", {}};
    std::string alias;
    if (auto it = request.query.find("alias"); it != request.query.end()) {
        alias = it->second;
        machine->setAlias(alias);
    }
    // The encryption-not-set fault, or a negative value from the machine, reports NOT SET;
    // otherwise the number is shown, e.g. "encryption:1".
    int type = faults.has("encryption-not-set") ? -1 : machine->encryption();
    std::string body = "encryption:" + (type < 0 ? std::string("NOT SET") : std::to_string(type));
    body += "\nquota:" + std::to_string(accounts_.quotaKib(user));
    body += "\npartner_name:Tavi Test\npartner_id:" + settings_.rootAdminId;
    body += "\nkey_admin_name:Test Administrator\nkey_admin_email:admin@" + settings_.domain;
    // machine_alias is empty when no alias was given, and setAlias is not called then.
    body += "\nmachine_alias:" + alias + "\ntree_position_valid:1\n";
    return {200, body, {}};
}

VeskService::Response VeskService::machineSetEncryption(const Request& request,
                                                        const std::string& user) const {
    auto id = request.query.find("machineid");
    auto type = request.query.find("encryption");
    if (id == request.query.end()) return {200, "ERROR: NO MACHINE SENT", {}};
    // Unlike machine_get_info, this only looks the machine up, so an unregistered id is refused.
    auto machine = accounts_.machine(user, id->second);
    if (!machine) return {200, "ERROR: COULD NOT FIND MACHINE", {}};
    // Only "0" and "1" are accepted; a missing or other value is answered as a database error.
    if (type == request.query.end() || (type->second != "0" && type->second != "1")) {
        return {200, "ERROR: DB ERROR", {}};
    }
    if (!machine->setEncryption(type->second == "1" ? 1 : 0)) {
        return {200, "ERROR: ENCRYPTION ALREADY SET", {}};
    }
    return {200, "OK", {}};
}

VeskService::Response VeskService::getConfig(const Faults& faults) const {
    // The body stays empty and everything goes in headers, which suits the HEAD request this
    // serves.
    Response response{200, "", {}};
    auto& headers = response.headers;
    headers["VESK-Response"] = "OK";
    headers["Latest-Client-Version"] = settings_.latestVersion;
    headers["Root-Admin-ID"] = settings_.rootAdminId;
    headers["Update-Required"] = faults.has("upgrade-required") ? "1" : "0";
    if (!settings_.site.empty()) headers["Site"] = settings_.site;
    if (!settings_.updateFile.empty()) {
        // A relative URL naming only the file name, which updateFile matches under updates/.
        headers["Update-Url"] = "updates/" + settings_.updateFile.filename().string();
        // A test may announce another digest in place of the file's; an empty one, none.
        auto hash = faults.has("update-hash") ? faults.text("update-hash")
                                              : sha256Hex(readFile(settings_.updateFile));
        if (!hash.empty()) headers["Update-Hash"] = hash;
    }
    return response;
}

VeskService::Response VeskService::updateFile(const std::string& name) const {
    // Only the one configured file is served; the requested name picks nothing else.
    if (settings_.updateFile.empty() || name != settings_.updateFile.filename().string()) {
        return {404, "", {}};
    }
    // send keeps this Content-Type, because it adds its own text/plain one only when none is set.
    return {200, readFile(settings_.updateFile), {{"Content-Type", "application/octet-stream"}}};
}

void VeskService::send(TlsConnection& connection, const Request& request,
                       const Response& response) {
    std::string head =
        "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    auto headers = response.headers;
    // emplace adds the default Content-Type only when the handler set none, while Content-Length
    // and Connection are always overwritten.
    headers.emplace("Content-Type", "text/plain; charset=utf-8");
    headers["Content-Length"] = std::to_string(response.body.size());
    headers["Connection"] = "close";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    // A HEAD answer keeps the full Content-Length but omits the body.
    if (request.method != "HEAD") head += response.body;
    connection.write(head);
}

}  // namespace tavi
