// Stand-in until proc_tree lands: the tree is never filled from the segment.
#include "collection/proc_tree.h"

void ProcTree::build() {}

void ProcTreeItem::add_tlv(_qn_tlv_type_struct* /*record*/) {}
void ProcTreeItem::make_all_local() {}

bool ProcTreeItem::is_orphan() {
    if (proc) return false;
    return ++misses >= 2;
}

void ProcTreeItem::cleanup_shm() {}
void ProcTreeItem::populate(ProcessSnapshot& /*snapshot*/) {}
