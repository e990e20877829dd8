/*
 * Opens /dev/random through the file input stream's descriptor opener and answers nullptr when it
 * cannot be opened.
 */
#include "transfer/QVRRandomInputStream.h"

namespace tavi {

std::shared_ptr<QVRRandomInputStream> QVRRandomInputStream::open() {
    static const char kPath[] = "/dev/random";
    int fd = openDescriptor(kPath, false);
    if (fd < 0) return nullptr;
    return std::shared_ptr<QVRRandomInputStream>(new QVRRandomInputStream(fd, kPath));
}

}  // namespace tavi
