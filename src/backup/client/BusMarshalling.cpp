/*
 * Converts the service's notifications and progress snapshots to and from the sdbus-c++ types that
 * travel on the bus. A notification flattens into one string-keyed variant map, with its error
 * under two reserved keys. A snapshot becomes a fixed struct whose positions must match the field
 * order read back in backupStatus. Both directions keep only booleans, integers, doubles and
 * strings.
 */
#include "backup/client/BusMarshalling.h"

#include <sdbus-c++/sdbus-c++.h>

namespace tavi {

namespace {

// notificationDictionary writes these keys, and clientNotification reads and then removes them, so
// they never reach a received userInfo.
constexpr char kErrorCodeKey[] = "ErrorCode";
constexpr char kErrorUserInfoKey[] = "ErrorUserInfo";

BusDictionary busDictionary(const Dict& dict) {
    BusDictionary out;
    for (const auto& [key, value] : dict) {
        // Any Value kind besides these four falls to default and is left out of the bus map
        // without an error.
        switch (value.type()) {
            case Value::Type::Bool:
                out.emplace(key, sdbus::Variant(value.asBool()));
                break;
            case Value::Type::Int:
                out.emplace(key, sdbus::Variant(value.asInt()));
                break;
            case Value::Type::Double:
                out.emplace(key, sdbus::Variant(value.asDouble()));
                break;
            case Value::Type::String:
                out.emplace(key, sdbus::Variant(value.asString()));
                break;
            default:
                break;
        }
    }
    return out;
}

// Another program's dictionary: entries of an unexpected type are left out.
Dict dict(const BusDictionary& dictionary) {
    Dict out;
    for (const auto& [key, variant] : dictionary) {
        // A variant matches only its exact bus type, so an integer sent with a width other than
        // int64 is dropped like any unknown entry.
        if (variant.containsValueOfType<bool>()) {
            out.emplace(key, variant.get<bool>());
        } else if (variant.containsValueOfType<int64_t>()) {
            out.emplace(key, variant.get<int64_t>());
        } else if (variant.containsValueOfType<double>()) {
            out.emplace(key, variant.get<double>());
        } else if (variant.containsValueOfType<std::string>()) {
            out.emplace(key, variant.get<std::string>());
        }
    }
    return out;
}

}  // namespace

BusDictionary notificationDictionary(const ClientNotification& notification) {
    BusDictionary out = busDictionary(notification.userInfo);
    if (notification.error) {
        // Assigned after the user info was copied, so an error overwrites any userInfo entry that
        // already used these keys.
        out[kErrorCodeKey] = sdbus::Variant(notification.error->code());
        out[kErrorUserInfoKey] = sdbus::Variant(busDictionary(notification.error->userInfo()));
    }
    return out;
}

ClientNotification clientNotification(const std::string& name, const BusDictionary& dictionary) {
    ClientNotification notification{name, {}, {}};
    BusDictionary rest = dictionary;
    auto code = rest.find(kErrorCodeKey);
    // An error exists only when ErrorCode holds an int64. A missing or non-dictionary
    // ErrorUserInfo still yields the error, with empty user information.
    if (code != rest.end() && code->second.containsValueOfType<int64_t>()) {
        Dict userInfo;
        auto info = rest.find(kErrorUserInfoKey);
        if (info != rest.end() && info->second.containsValueOfType<BusDictionary>()) {
            userInfo = dict(info->second.get<BusDictionary>());
        }
        notification.error = QVRError::errorForCode(code->second.get<int64_t>(), userInfo);
    }
    // Both keys are erased even when no error was decoded, so a malformed ErrorCode never shows up
    // in userInfo.
    rest.erase(kErrorCodeKey);
    rest.erase(kErrorUserInfoKey);
    notification.userInfo = dict(rest);
    return notification;
}

BusBackupStatus busBackupStatus(const BackupStatus& s) {
    auto shown = [](const std::optional<std::string>& path) {
        // Copies byte for byte: a 6-character path becomes a 6-element vector, and no path becomes
        // an empty one.
        return path ? BusPath(path->begin(), path->end()) : BusPath();
    };
    return BusBackupStatus(s.status, s.sendStatus, shown(s.currentPrepareFile),
                           s.totalFilesToPrepare, s.totalFilesPrepared, s.totalBytesToPrepare,
                           s.totalBytesPrepared, s.prepareBytesPerSecond,
                           shown(s.currentSendFile), s.totalFilesToSend, s.totalFilesSent,
                           s.totalBytesToSend, s.totalBytesSent, s.sendBytesPerSecond,
                           s.totalBytesPerSecond);
}

BackupStatus backupStatus(const BusBackupStatus& wire) {
    auto file = [](const BusPath& path) {
        // An empty vector reads as no file, so an empty path string would come back as nullopt.
        if (path.empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::in_place, path.begin(), path.end());
    };
    BackupStatus s;
    // These indexes follow the struct's order in the header and in busBackupStatus; reordering one
    // without the others silently swaps values.
    s.status = wire.get<0>();
    s.sendStatus = wire.get<1>();
    s.currentPrepareFile = file(wire.get<2>());
    s.totalFilesToPrepare = wire.get<3>();
    s.totalFilesPrepared = wire.get<4>();
    s.totalBytesToPrepare = wire.get<5>();
    s.totalBytesPrepared = wire.get<6>();
    s.prepareBytesPerSecond = static_cast<float>(wire.get<7>());
    s.currentSendFile = file(wire.get<8>());
    s.totalFilesToSend = wire.get<9>();
    s.totalFilesSent = wire.get<10>();
    s.totalBytesToSend = wire.get<11>();
    s.totalBytesSent = wire.get<12>();
    s.sendBytesPerSecond = static_cast<float>(wire.get<13>());
    s.totalBytesPerSecond = static_cast<float>(wire.get<14>());
    return s;
}

}  // namespace tavi
