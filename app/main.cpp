#include "app/entry.h"
#include "base/allocator.h"

int main() {
  tessary::set_allocator_policy();
  return tessary::app::run();
}
