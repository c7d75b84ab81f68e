// File records of the shared segment and the file monitor: the harvest turns
// FNAMES slots into file snapshots; the settings load posts the monitor pattern.
// Called by the settings load and the process tree.
#pragma once

#include <cstdint>
#include <list>

#include "exchange/qn_tlv.h"
#include "foundation/qn_exchange.h"

class FileSnapshot;
class ProcessSnapshot;

// Posts a copy of the file-monitor pattern (NULL for none) to the collection
// thread through g_monitor_mailbox; the taker frees the text it takes.
void qn_monitor_config(const char* pattern);
extern msg_exchange_slot g_monitor_mailbox;
// Collection thread, before the process reports of a data directory: adopts the
// newest posted pattern, if any.
void qn_monitor_output_start();

// Takes the writer word of an FNAMES record (TrackFilesExtended_t::writer): true when taken.
bool qn_filename_writer_collector(void* writer);
// Harvests the slots of one FNAMES payload into files; pid is the record's, for
// the log. The caller holds the writer word. True when every slot is free afterwards.
bool qn_harvest_filenames(std::list<FileSnapshot>& files, qn_payload fnames, bool consume, uint32_t pid);
// Moves the waiting monitored changes and renames into the snapshot's file-monitor list.
void qn_populate_file_monitor(ProcessSnapshot& snapshot);
// Pairs the waiting rename halves into the list; consume releases them afterwards.
void qn_harvest_movelist(std::list<FileSnapshot>& files, bool consume);

// A slot's flag bits as the FileFlags of a file snapshot.
uint64_t qn_file_flags_of_slot(uint64_t slot_flags);
