#include "app/entry.h"
namespace tessary::app {
int run() { return 0; }
}
