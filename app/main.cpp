#include "app/startup.hpp"

// Process entry: the product's front end.
int main(int argc, char** argv) {
    return kestu::app::process_main(argc, argv);
}
