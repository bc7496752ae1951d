#pragma once
// One row of the addon's registration table.

#include <node_api.h>

namespace quorvex::core::napi {

struct Export {
  const char* script_name;   // the property set on `exports`
  const char* native_name;   // named in the registration failure text
  napi_callback callback;
};

}  // namespace quorvex::core::napi
