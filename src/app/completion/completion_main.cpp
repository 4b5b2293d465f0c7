// kstx-completion TEMPLATE OUTPUT: writes the bash completion script of kstx, the template with
// the command table in it. Run by the build, never installed.
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "app/completion/bash_completion.h"
#include "app/completion/completion_table.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "Usage: " << argv[0] << " TEMPLATE OUTPUT\n";
        return 2;
    }
    try {
        std::ifstream in(argv[1]);
        std::stringstream script_template;
        script_template << in.rdbuf();
        if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
        // The command table sees the program's own name only.
        const std::string script =
            bash_completion_script(script_template.str(), completion_table(1, argv));
        std::ofstream out(argv[2], std::ios::trunc);
        out << script;
        out.close();
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[2]);
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
