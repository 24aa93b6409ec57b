#include "context/foreground.h"

namespace parlino::context {

FocusSample& focus_sample() {
  static FocusSample sample;
  return sample;
}

}  // namespace parlino::context
