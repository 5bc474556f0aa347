#include "mailconf/managed_file.h"

#include "core/file_writer.h"

namespace twql::mailconf {

Result<void> atomicWrite(std::string_view path, std::string_view data, mode_t mode) {
    return writeFileAtomic(path, data, {.mode = mode, .parentMode = 0755});
}

}  // namespace twql::mailconf
