// vendrask-setup [output]: writes the setup guide into the current project.
#include "vendrask/wizmara.hpp"

#include "core/errors.hpp"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    try {
        vendrask::wizmara::main(argc, argv);
    } catch (const vendrask::core::Error& e) {
        std::cerr << "vendrask-setup: " << e.type_name() << ": " << e.what() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "vendrask-setup: " << e.what() << "\n";
    }
    return 1;
}
