// Diagnostic bundles: built in a directory (-b, shut-down) or for upload.
#pragma once

struct collect_config;

const char* qn_diag_handler(const collect_config& cfg, const char* dir);
void qn_upload_diag(const collect_config& cfg);
