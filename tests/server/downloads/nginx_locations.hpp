// The nginx locations the download tests use: plain files under /files/, a throttled copy under
// /slow/, and redirects of every kind the client must follow or refuse.
#pragma once

#include <string>

namespace pellucor::test {

inline std::string download_locations() {
  std::string out =
      "    location /slow/ { limit_rate 32k; }\n"
      "    location = /redirect/foreign { return 302 https://evil.example/files/pkg.bin; }\n"
      "    location = /redirect/port {\n"
      "      return 302 https://objects.githubusercontent.com:8443/files/pkg.bin; }\n"
      "    location = /redirect/explicit443 {\n"
      "      return 302 https://objects.githubusercontent.com:443/files/pkg.bin; }\n"
      "    location = /redirect/http {\n"
      "      return 302 http://objects.githubusercontent.com/files/pkg.bin; }\n"
      "    location = /redirect/relative { absolute_redirect off; return 302 /files/pkg.bin; }\n"
      "    location = /hop/1 {\n"
      "      return 302 https://release-assets.githubusercontent.com/files/pkg.bin; }\n";
  for (int hop = 2; hop <= 6; ++hop) {
    out += "    location = /hop/" + std::to_string(hop) + " { return 301 https://github.com/hop/" +
           std::to_string(hop - 1) + "; }\n";
  }
  return out;
}

}  // namespace pellucor::test
