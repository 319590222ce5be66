#pragma once
namespace tessary::app {
int run();
}
