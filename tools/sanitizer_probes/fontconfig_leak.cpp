// A fontconfig pattern that our code makes and never destroys.
#include <fontconfig/fontconfig.h>

int main() {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("Sans"));
  pattern = nullptr;
  return pattern != nullptr;
}
