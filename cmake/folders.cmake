# Which source folder may use which. This table is the one record of the
# edges between folders: the build links each folder library to the folders
# listed for it and fails on a call to any other (cmake/folder_libraries.cmake),
# and the folder check (tools/check_folders.cmake, run by each folder
# library's build, by CTest and by tools/test-all) rejects an include in a
# folder's sources that resolves to a header the table does not allow.
#
# One entry a line: "<folder> <used folder> <modules>", where <modules> are the
# module names whose headers the folder may include, or * for any module of
# the used folder (the foundation and the Linux layer serve everyone; the
# daemon drives the other folders through whatever interface they offer).
# An include within a folder is always allowed. Tests, benchmarks and tools
# may include anything.
#
#   foundation  logging, settings reader, JSON, time, paths,
#               filters, upload entry names, tar, cron, directory watcher
#   platform    the Linux layer under the Solaris-only interfaces
#   daemon      start-up, settings record, collector loop, HTTPS
#   exchange    shared-memory segments and their records
#   collection  probes, process tree, snapshots, data directory
#   logdata     log sources, tailer, syslog, log upload files
#   polled      polled scripts, JMX port server, Java daemons
set(VARNIK_FOLDERS foundation platform exchange daemon collection logdata polled)

set(VARNIK_FOLDER_EDGES
  # Upload entry names and the filters read the settings record; the
  # directory watcher reads the log sources.
  "foundation daemon qn_config"
  "foundation logdata qn_log_monitor"

  "platform foundation *"

  # Segments and records: logging, the thread id from the Linux layer, the
  # settings record (feature bits), the snapshot classes that the file
  # harvest fills, and the log events of the detail rings.
  "exchange foundation *"
  "exchange platform *"
  "exchange daemon qn_config"
  "exchange collection snapshots"
  "exchange logdata qn_log_monitor qn_log_details qn_log_data_json"

  # Start-up, the loop, the upload pass and the diagnostic bundle call into
  # every subsystem; preload, upgrade and service control go through the
  # Linux layer.
  "daemon foundation *"
  "daemon platform *"
  "daemon exchange *"
  "daemon collection *"
  "daemon logdata *"
  "daemon polled *"

  # Probes through the Linux layer; the settings record, the writing gate and
  # the data cache; the distribution line of the system file, which lives with
  # the start-up code; the segment records; the polled-data and JMX results.
  "collection foundation *"
  "collection platform *"
  "collection daemon qn_config qn_data_collection qn_collection_path qn_collector"
  "collection exchange *"
  "collection polled qn_polled_data qn_port_server qn_port_common"

  # Log sources: the settings record, paths, test configuration, the writing
  # gate, the detail rings and their reader.
  "logdata foundation *"
  "logdata daemon qn_config qn_collection_path qn_config_test qn_data_collection"
  "logdata exchange qn_shm_utils qn_shm_utils_common qn_details qn_details_server"

  # Polled data and JMX: the settings record, command line and the debug level
  # it set, paths, test configuration, the HTTPS client for script downloads,
  # the segment, and the process probes that the Java scan uses.
  "polled foundation *"
  "polled daemon qn_config qn_arguments qn_collector qn_collection_path qn_config_test qn_http_request"
  "polled exchange qn_shm_utils qn_shm_utils_common"
  "polled collection qn_os"
  # The JMX port accepts a client only for the user behind its connection:
  # the peer's credentials, and the running Java processes, come from the
  # Linux layer.
  "polled platform plat_peer plat_process plat_file"
)

# The folders that <folder> may use, into <out>.
function(varnik_folder_uses folder out)
  set(used "")
  foreach(edge IN LISTS VARNIK_FOLDER_EDGES)
    string(REPLACE " " ";" fields "${edge}")
    list(GET fields 0 from)
    list(GET fields 1 to)
    if(from STREQUAL folder)
      list(APPEND used ${to})
    endif()
  endforeach()
  set(${out} ${used} PARENT_SCOPE)
endfunction()
