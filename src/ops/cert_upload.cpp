/*
 * Writes an uploaded certificate and key into one subdirectory per hostname under
 * kUploadedCertsDir. The normalized path is first confirmed to stay inside that directory. Each
 * file is then replaced atomically, the certificate first.
 */
#include "ops/cert_upload.h"

#include <filesystem>

#include "core/file_writer.h"

namespace twql::ops {

Result<UploadedPaths> writeUploadedPair(std::string_view hostname, std::string_view certPem, std::string_view keyPem) {
    std::string base(kUploadedCertsDir);
    // lexically_normal folds "." and ".." without touching the disk; e.g. hostname "a/../../b"
    // becomes /etc/tarnwell-quayline/tls/b, which the prefix test then rejects.
    std::string dir = std::filesystem::path(base + "/" + std::string(hostname)).lexically_normal().string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // An empty hostname normalizes to base itself once the trailing slash is stripped, so it fails
    // the prefix test too.
    if (!dir.starts_with(base + "/") || hostname.find('\0') != std::string_view::npos)
        return fail("hostname: rejected", "rejected");

    if (auto made = makeDirs(dir, 0700); !made) return std::unexpected(made.error());
    UploadedPaths paths{dir + "/cert.pem", dir + "/key.pem"};
    // A replaced pair keeps the modes and owners someone may have given the old files.
    WriteOptions certOptions{.mode = 0640, .keepExistingOwnerAndMode = true, .createParents = false};
    // The certificate is written first; when the key write then fails, the new certificate stays
    // on disk.
    if (auto w = writeFileAtomic(paths.certPath, certPem, certOptions); !w)
        return failWrapped("write cert", w.error());
    WriteOptions keyOptions{.mode = 0600, .keepExistingOwnerAndMode = true, .createParents = false};
    if (auto w = writeFileAtomic(paths.keyPath, keyPem, keyOptions); !w)
        return failWrapped("write key", w.error());
    return paths;
}

}  // namespace twql::ops
