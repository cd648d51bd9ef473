# Deployment settings of the system, fixed at build time.  Each one can be
# overridden on the cmake command line, e.g. -DSUPERVISION_RESET_EXECUTABLE=/opt/bin/Pulvex.

# Path of the reset executable that the RESET_ECU reaction runs.
set(SUPERVISION_RESET_EXECUTABLE "/usr/bin/Pulvex" CACHE STRING "Path of the ECU reset executable")

# Host names of the three VMs.  tessary reads its host name once at start and
# takes its role from it: exact, case-sensitive comparison of the whole name
# (no trimming, no domain suffix).  Any other host name is a host of no known
# VM: tessary then offers and finds only the self-test interface.
set(SUPERVISION_HOUSEKEEPING_HOST_NAME "hk-vm" CACHE STRING "Host name of the housekeeping VM")
set(SUPERVISION_ADAPTIVE_HOST_NAME "ap-vm" CACHE STRING "Host name of the adaptive-platform VM")
set(SUPERVISION_JAVA_HOST_NAME "jp-vm" CACHE STRING "Host name of the Java-platform VM")
if(SUPERVISION_HOUSEKEEPING_HOST_NAME STREQUAL SUPERVISION_ADAPTIVE_HOST_NAME OR
   SUPERVISION_HOUSEKEEPING_HOST_NAME STREQUAL SUPERVISION_JAVA_HOST_NAME OR
   SUPERVISION_ADAPTIVE_HOST_NAME STREQUAL SUPERVISION_JAVA_HOST_NAME)
  message(FATAL_ERROR "The three VM host names must be distinct")
endif()

# The persistency monitor halvane reads the entry "solvane-key-value" (type
# uint32) of the key-value storage "Key_Value_Solvane" and expects it to hold
# the reference value.  Storage and key are fixed; the value is a deployment
# setting (0..4294967295).  `kvs-provision default` writes exactly this entry
# with this value, so a storage provisioned by it matches a halvane built from
# the same configuration.
set(SUPERVISION_PERSISTENCY_STORAGE "Key_Value_Solvane")
set(SUPERVISION_PERSISTENCY_KEY "solvane-key-value")
set(SUPERVISION_PERSISTENCY_REFERENCE_VALUE "305419896" CACHE STRING
    "The value of halvane's provisioned persistency entry (unsigned 32-bit)")
if(NOT SUPERVISION_PERSISTENCY_REFERENCE_VALUE MATCHES "^[0-9]+$" OR
   SUPERVISION_PERSISTENCY_REFERENCE_VALUE MATCHES "^0[0-9]")
  message(FATAL_ERROR "SUPERVISION_PERSISTENCY_REFERENCE_VALUE must be a decimal number without leading zeros")
endif()
string(LENGTH "${SUPERVISION_PERSISTENCY_REFERENCE_VALUE}" _length)
if(_length GREATER 10 OR SUPERVISION_PERSISTENCY_REFERENCE_VALUE GREATER 4294967295)
  message(FATAL_ERROR "SUPERVISION_PERSISTENCY_REFERENCE_VALUE must fit in 32 bits (0..4294967295)")
endif()
unset(_length)

# Where `cmake --install` puts the systemd units (with the DLT daemon's
# drop-in) and the sysusers.d file of the programs' users: relative to the
# install prefix, or absolute.  systemd and systemd-sysusers read these
# places under /usr and /usr/local; with another prefix, point both at /etc
# (/etc/systemd/system, /etc/sysusers.d).
set(SUPERVISION_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Directory of the installed systemd units")
set(SUPERVISION_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING "Directory of the installed sysusers.d file")
