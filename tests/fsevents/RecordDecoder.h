/*
 * Test helpers that turn a device's byte output back into FileSystemEventRecord values. Each
 * record is a 4-byte type and a 4-byte process id, followed by arguments, each a 2-byte kind, a
 * 2-byte length and that many bytes, up to a terminator kind. readRecords polls the device's
 * descriptors once, then reads and decodes until read returns 0.
 */
#pragma once

#include <poll.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fsevents/FileSystemEventDevice.h"
#include "platform/fsevents/FileSystemEventRecord.h"

namespace tavi {

// Unpacks what a device hands out; a malformed record fails loudly, since devices only hand out
// whole, well-formed records.
inline std::vector<FileSystemEventRecord> decodeRecords(const uint8_t* data, size_t size) {
    std::vector<FileSystemEventRecord> records;
    size_t at = 0;
    auto take = [&](void* out, size_t length) {
        // Any field running past `size` throws instead of reading beyond the buffer.
        if (at + length > size) throw std::runtime_error("record cut short");
        std::memcpy(out, data + at, length);
        at += length;
    };
    while (at < size) {
        FileSystemEventRecord record;
        // Fields are copied in host byte order.
        take(&record.type, 4);
        take(&record.processId, 4);
        for (;;) {
            uint16_t kind;
            take(&kind, 2);
            if (kind == kFileSystemEventTerminator) break;
            uint16_t length;
            take(&length, 2);
            std::string bytes(length, '\0');
            take(bytes.data(), length);
            // Argument kinds other than mode, path and second path are read past and dropped.
            if (kind == kFileSystemEventArgumentMode) {
                uint32_t mode;
                std::memcpy(&mode, bytes.data(), sizeof mode);
                record.mode = mode;
            } else if (kind == kFileSystemEventArgumentPath) {
                // Going through c_str() cuts the path at its first NUL byte.
                record.path = bytes.c_str();
            } else if (kind == kFileSystemEventArgumentSecondPath) {
                record.secondPath = bytes.c_str();
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Waits up to `timeoutMs` for the device as a reader should, then reads all it has.
inline std::vector<FileSystemEventRecord> readRecords(FileSystemEventDevice& device,
                                                      int timeoutMs) {
    std::vector<pollfd> ready = device.pollDescriptors();
    // The poll result is not checked; the reads below run either way and stop when nothing is
    // left.
    poll(ready.data(), ready.size(), timeoutMs);
    std::vector<FileSystemEventRecord> records;
    std::vector<uint8_t> buffer(FileSystemEventDevice::kMaxRecordBytes);
    for (size_t got; (got = device.read(buffer.data(), buffer.size(), ready)) > 0;) {
        for (auto& record : decodeRecords(buffer.data(), got)) records.push_back(std::move(record));
        // Only the first read is handed what poll reported; later reads get an empty list.
        ready.clear();
    }
    return records;
}

}  // namespace tavi
