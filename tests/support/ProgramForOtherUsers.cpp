/*
 * Decides whether a test program can be run by an unrelated user and, when it cannot, makes a copy
 * that can. path first checks the program, and the shared libraries it loads from $ORIGIN-relative
 * RUNPATH folders, with reachable. If that fails, it copies them into a temporary folder opened to
 * everyone and checks again. The libraries are found by reading the RUNPATH or RPATH entry
 * directly from the ELF dynamic section and splitting it into $ORIGIN folders. Copies are cached
 * per program string in a function-static map behind a mutex, so each program is copied at most
 * once per process and its copy lives until exit.
 */
#include "support/ProgramForOtherUsers.h"

#include <elf.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "support/TestFiles.h"

namespace tavi {

namespace {

namespace fs = std::filesystem;

// Seeks and reads sizeof(T) raw bytes. It answers false when the stream fails, including on a
// short read past the end of the file. A failed stream stays failed, so every later readAt on it
// also answers false.
template <typename T>
bool readAt(std::ifstream& in, uint64_t offset, T& value) {
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(&value), sizeof value);
    return static_cast<bool>(in);
}

// The RUNPATH (or RPATH) string of a 64-bit ELF object, from its dynamic section.
std::optional<std::string> runpathOf(const std::string& program) {
    std::ifstream in(program, std::ios::binary);
    Elf64_Ehdr header{};
    // Rejects anything that is not a 64-bit ELF object or whose section header size differs, so
    // the fixed Elf64 structures match what is read.
    if (!readAt(in, 0, header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr)) {
        return std::nullopt;
    }
    for (uint16_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section{};
        // Section headers lie at e_shoff, e_shentsize apart, and that size was checked equal to
        // sizeof(Elf64_Shdr) above.
        if (!readAt(in, header.e_shoff + i * sizeof section, section)) return std::nullopt;
        if (section.sh_type != SHT_DYNAMIC) continue;
        // The dynamic section's sh_link names its string table. The index is bounds-checked
        // against e_shnum before that header is read.
        Elf64_Shdr strings{};
        if (section.sh_link >= header.e_shnum ||
            !readAt(in, header.e_shoff + section.sh_link * sizeof strings, strings)) {
            return std::nullopt;
        }
        // Walks the entries until DT_NULL or the section's end. The first RUNPATH or RPATH entry
        // found is the one returned.
        for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= section.sh_size; at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry{};
            if (!readAt(in, section.sh_offset + at, entry) || entry.d_tag == DT_NULL) break;
            if (entry.d_tag != DT_RUNPATH && entry.d_tag != DT_RPATH) continue;
            // d_val is an offset into the string table; an offset past its end answers nothing
            // rather than reading elsewhere in the file.
            if (entry.d_un.d_val >= strings.sh_size) return std::nullopt;
            in.seekg(static_cast<std::streamoff>(strings.sh_offset + entry.d_un.d_val));
            std::string text;
            std::getline(in, text, '\0');
            return text;
        }
    }
    return std::nullopt;
}

// The libraries ("lib*.so*", links among them) in the program's $ORIGIN folders, relative to
// the program's own folder.
std::vector<fs::path> originLibraries(const std::string& program) {
    const fs::path folder = fs::path(program).parent_path();
    std::vector<fs::path> libraries;
    for (const std::string& relative : ProgramForOtherUsers::originFolders(program)) {
        std::error_code missing;
        // The error_code overload makes a missing folder yield no entries instead of throwing.
        for (const auto& entry : fs::directory_iterator(folder / relative, missing)) {
            const std::string name = entry.path().filename();
            // Matches names such as libx.so and libx.so.1. Each one is kept relative to the
            // program's folder, so the same path also works under the copy.
            if (name.starts_with("lib") && name.find(".so") != std::string::npos) {
                libraries.push_back(fs::path(relative) / name);
            }
        }
    }
    return libraries;
}

bool reachableWithLibraries(const std::string& program) {
    const fs::path folder = fs::path(program).parent_path();
    // The program needs others' execute bit and each library needs others' read bit. Every folder
    // above each of them needs others' search bit, which reachable checks.
    if (!ProgramForOtherUsers::reachable(program, S_IXOTH)) return false;
    for (const fs::path& library : originLibraries(program)) {
        if (!ProgramForOtherUsers::reachable(folder / library, S_IROTH)) return false;
    }
    return true;
}

// The copy: the program and its libraries in a fresh folder whose folders are open to all.
std::unique_ptr<TemporaryFolder> copyForOthers(const std::string& program) {
    auto copy = std::make_unique<TemporaryFolder>();
    const fs::path source(program);
    const fs::path target(copy->path());
    fs::copy_file(source, target / source.filename());
    for (const fs::path& library : originLibraries(program)) {
        fs::create_directories((target / library).parent_path());
        // copy_symlinks copies a link as a link, so a chain such as libx.so -> libx.so.1 keeps its
        // shape in the copy.
        fs::copy(source.parent_path() / library, target / library, fs::copy_options::copy_symlinks);
    }
    // Owner rwx plus read and execute for group and others, that is 0755. It is applied to the top
    // folder and to every non-link entry below it.
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(target, open);
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
        // Links are skipped because permissions would act on their targets instead of on the
        // links.
        if (!entry.is_symlink()) fs::permissions(entry.path(), open);
    }
    return copy;
}

}  // namespace

std::optional<std::string> ProgramForOtherUsers::path(const std::string& program,
                                                      std::string& why) {
    // Fast path: when the program already works for others, nothing is copied or cached.
    if (reachableWithLibraries(program)) return program;
    // The function-local statics keep every copy, and so its folder, until the process exits. The
    // mutex serialises callers across threads.
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<TemporaryFolder>> copies;
    std::lock_guard guard(lock);
    // operator[] inserts an empty pointer on the first request, so the copy is made once per
    // program string. A later call reuses it even when the first check failed.
    std::unique_ptr<TemporaryFolder>& copy = copies[program];
    if (!copy) copy = copyForOthers(program);
    const std::string copied = *copy / fs::path(program).filename().string();
    if (reachableWithLibraries(copied)) return copied;
    // why is written only on failure; a successful call leaves it as it was.
    why = program + " and its copy in " + copy->path() +
          " are out of other users' reach: the temporary folder lies in a closed one";
    return std::nullopt;
}

bool ProgramForOtherUsers::reachable(const std::string& path, mode_t othersNeed) {
    // Made absolute so that the walk up through parent folders always ends at the root, even for a
    // relative path.
    const fs::path absolute = fs::absolute(path);
    struct stat info {};
    // Every bit in othersNeed must be set; having some of them is not enough.
    if (stat(absolute.c_str(), &info) != 0 || (info.st_mode & othersNeed) != othersNeed) {
        return false;
    }
    // Walks from the parent folder up to "/", each folder needing others' search bit. parent_path
    // of "/" is "/", so the root test below ends the loop.
    for (fs::path folder = absolute.parent_path();; folder = folder.parent_path()) {
        if (stat(folder.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH)) return false;
        if (folder == folder.root_path()) return true;
    }
}

// Example: the RUNPATH "$ORIGIN:$ORIGIN/../lib:/usr/lib" gives "" and "../lib", while "/usr/lib"
// is skipped.
std::vector<std::string> ProgramForOtherUsers::originFolders(const std::string& program) {
    std::vector<std::string> folders;
    const std::optional<std::string> runpath = runpathOf(program);
    if (!runpath) return folders;
    size_t start = 0;
    // The "<=" lets a trailing ':' or an empty RUNPATH still produce its last, empty entry, which
    // matches no origin spelling.
    while (start <= runpath->size()) {
        size_t end = runpath->find(':', start);
        if (end == std::string::npos) end = runpath->size();
        const std::string entry = runpath->substr(start, end - start);
        // Both spellings of the variable are accepted. The bare variable adds "", and the variable
        // followed by '/' adds the rest of the entry.
        for (const std::string origin : {"$ORIGIN", "${ORIGIN}"}) {
            if (entry == origin) folders.push_back("");
            if (entry.starts_with(origin + "/")) folders.push_back(entry.substr(origin.size() + 1));
        }
        start = end + 1;
    }
    return folders;
}

}  // namespace tavi
