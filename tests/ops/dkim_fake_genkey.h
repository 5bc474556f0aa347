// A stand-in for opendkim-genkey: reads -D, -s and -d like the real tool and writes
// <selector>.private and a zone-file <selector>.txt whose text the tests compare.
#pragma once

#include <string>

namespace twql::test {

inline std::string dkimRecordText(const std::string& selector, const std::string& domain) {
    return selector + "._domainkey\tIN\tTXT\t( \"v=DKIM1; h=sha256; k=rsa; \"\n\t  \"p=MIIBIjANBgkqh\" )  ; ----- DKIM key " +
           selector + " for " + domain + "\n";
}

inline constexpr const char* kFakeGenkeyBody = R"(
dir=. sel=default dom=example.com
while [ $# -gt 0 ]; do
  case "$1" in
    -D) dir="$2"; shift ;;
    -s) sel="$2"; shift ;;
    -d) dom="$2"; shift ;;
  esac
  shift
done
printf 'PRIVATE KEY\n' > "$dir/$sel.private"
printf '%s._domainkey\tIN\tTXT\t( "v=DKIM1; h=sha256; k=rsa; "\n\t  "p=MIIBIjANBgkqh" )  ; ----- DKIM key %s for %s\n' "$sel" "$sel" "$dom" > "$dir/$sel.txt"
)";

}  // namespace twql::test
