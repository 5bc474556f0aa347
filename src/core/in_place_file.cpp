#include "core/in_place_file.h"

#include "core/file_writer.h"

namespace twql {

namespace {

// Postfix and Dovecot files that an operator may have made: an existing one keeps its
// mode and owner; the directory must be there already (the service's own package made it).
WriteOptions editOptions(mode_t createMode) {
    return {.mode = createMode, .keepExistingOwnerAndMode = true, .createParents = false};
}

}  // namespace

Result<void> writeInPlace(std::string_view logicalPath, std::string_view text, mode_t mode) {
    return writeFileAtomic(logicalPath, text, editOptions(mode));
}

Result<void> appendToExisting(std::string_view logicalPath, std::string_view text) {
    auto current = readWholeFile(logicalPath);
    if (!current) return std::unexpected(current.error());
    return writeFileAtomic(logicalPath, *current + std::string(text), editOptions(0644));
}

}  // namespace twql
