#include "ops/cert_upload.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/host_path.h"
#include "ops/make_dirs.h"
#include "security/state_files.h"

namespace twql::ops {

Result<UploadedPaths> writeUploadedPair(std::string_view hostname, std::string_view certPem, std::string_view keyPem) {
    std::string base(kUploadedCertsDir);
    std::string dir = std::filesystem::path(base + "/" + std::string(hostname)).lexically_normal().string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!dir.starts_with(base + "/") || hostname.find('\0') != std::string_view::npos)
        return fail("hostname: rejected", "rejected");

    if (auto made = makeDirs(hostPath(dir), 0700); !made) return failWrapped("mkdir", made.error());
    UploadedPaths paths{dir + "/cert.pem", dir + "/key.pem"};
    if (auto w = security::writeStateFileInPlace(paths.certPath, certPem, 0640); !w)
        return failWrapped("write cert", w.error());
    if (auto w = security::writeStateFileInPlace(paths.keyPath, keyPem, 0600); !w)
        return failWrapped("write key", w.error());
    return paths;
}

}  // namespace twql::ops
