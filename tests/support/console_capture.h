// Catches what the process writes to standard output (the log's console echo)
// while it lives; text() ends the capture and returns what was written.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace varnik_test {

class ConsoleCapture {
public:
    ConsoleCapture() {
        fflush(stdout);
        file_ = tmpfile();
        saved_ = dup(1);
        if (file_) dup2(fileno(file_), 1);
    }
    ~ConsoleCapture() {
        restore();
        if (file_) fclose(file_);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string text() {
        restore();
        std::string out;
        if (!file_) return out;
        rewind(file_);
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    FILE* file_ = nullptr;
    int saved_ = -1;
};

}  // namespace varnik_test
