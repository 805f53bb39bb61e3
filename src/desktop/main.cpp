/*
 * Starts the desktop program with its arguments and returns run's exit code.
 */
#include "desktop/desktop_app.hpp"

int main(int argc, char** argv) {
    return velor::desktop::run(argc, argv);
}
