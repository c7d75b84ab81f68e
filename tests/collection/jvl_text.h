// The bytes a report leaves in a JVL file (quoting and pretty printing off),
// for the summary tests that compare whole rows.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../foundation/scratch.h"
#include "foundation/qn_json.h"
#include "support/read_file.h"

template <class Fn>
std::string jvl_text(Fn report) {
    scratch::TempDir dir;
    const std::string path = dir / "rows";
    {
        JsonOutfile out(qn_openJsonOutfile(path.c_str()));
        EXPECT_NE(out, nullptr);
        qn_jsonOutfileUseQuotes(out.get(), 0);
        qn_jsonOutfilePrettyPrint(out.get(), 0);
        report(out.get());
    }
    return varnik_test::read_all(path);
}
