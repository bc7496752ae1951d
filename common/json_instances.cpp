// The one instantiation of the JSON library's classes that
// common/json_instances.h declares.
#include "common/json_instances.h"

QUORVEX_JSON_INSTANCES(template)
