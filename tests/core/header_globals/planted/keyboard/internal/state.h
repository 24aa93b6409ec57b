// The module's own header may hand its flags to the module's files.
#pragma once
#include "keyboard/flags.h"
namespace x {
Owner& owner_of_module();
}
