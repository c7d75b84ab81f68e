// The reader of the detail rings: drains the ring of a detail, SQL or URL log
// source into a log upload file, one event line per ring record. Called by
// the details thread of each such source. Every ring byte is untrusted: any
// local user can write the rings.
#pragma once

struct _LogUploadFile;
struct log_data;

// Records consumed. Sets *stop when a record found no room in the file (that
// record stays at the tail for the next file); 0 when an argument is missing,
// the source's type has no ring, the ring is not attached or *stop is set.
int read_events_from_shm(_LogUploadFile* file, const log_data* source, int* stop);

// The ring of a log source's type (1 to 3), 0 for a type without one.
int qn_details_ring_of(int log_type);
