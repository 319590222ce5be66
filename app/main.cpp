#include "app/entry.h"

int main() { return tessary::app::run(); }
