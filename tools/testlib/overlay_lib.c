/* Stand-in for the interception library: the names the installation
 * self-test looks up. The functions do nothing. */
#define OVERLAY(name) \
    int name(void);   \
    int name(void) { return 0; }

OVERLAY(qn_libc_fork)
OVERLAY(qn_libc_close)
OVERLAY(qn_libc_dup)
OVERLAY(qn_libc_dup2)
OVERLAY(qn_libc_fread)
OVERLAY(qn_libc_read)
OVERLAY(qn_libc_write)
OVERLAY(qn_libc_fwrite)
OVERLAY(qn_libc_writev)
OVERLAY(qn_libc_readv)
OVERLAY(qn_libc_pwrite)
OVERLAY(qn_libc_pread)
OVERLAY(qn_libc_accept)
OVERLAY(qn_libc_connect)
OVERLAY(qn_libc_send)
OVERLAY(qn_libc_recv)
OVERLAY(qn_libc_sendto)
OVERLAY(qn_libc_recvfrom)
OVERLAY(qn_libc_sendmsg)
#ifndef OVERLAY_LACKS_RECVMSG
OVERLAY(qn_libc_recvmsg)
#endif
