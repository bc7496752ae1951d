#include "server/store/uuid.h"

#include <uuid/uuid.h>

namespace quorvex::server {

std::string new_uuid_v4() {
  uuid_t bytes;
  uuid_generate_random(bytes);
  char text[37];
  uuid_unparse_lower(bytes, text);
  return std::string(text, 36);
}

}  // namespace quorvex::server
