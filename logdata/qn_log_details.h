// The details threads: one per detail source (types 50 to 52), draining the
// detail ring of its type into log upload files.
#pragma once

void* qn_log_details_thread(void* source);
