// Base64 text (RFC 4648 alphabet, "=" padding): the one encoder, for
// property-list data and the data helpers above. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// One unbroken line; "" for no data.
std::string base64Encode(std::string_view data);

}  // namespace platform
