#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "model/RestoreFile.h"

namespace tavi {

// A restore-queue entry as a failed check shows it: its fields by name, the texts quoted and
// escaped as GoogleTest shows a string, rather than its bytes in hex. Each test source that
// compares entries includes it, so that all sources of a test program print them alike.
inline void PrintTo(const RestoreFile& file, std::ostream* out) {
    *out << "{filename " << testing::PrintToString(file.filename) << ", epoch " << file.epoch
         << ", destination " << testing::PrintToString(file.destination) << ", filesize "
         << file.filesize << ", filetype " << testing::PrintToString(file.filetype)
         << (file.hasResourceFork ? ", has a resource fork}" : "}");
}

}  // namespace tavi
