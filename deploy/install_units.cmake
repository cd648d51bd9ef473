# Part of `cmake --install`: makes the systemd units from their templates for
# the prefix being installed to (@bindir@ becomes <prefix>/bin, @sandbox@ the
# settings of deploy_sandbox without its leading comment) and installs them;
# on an install into the running system (no DESTDIR) it then creates the
# programs' users with systemd-sysusers.  deploy/CMakeLists.txt sets
# deploy_unit_templates, deploy_sandbox, deploy_unit_dir, deploy_sysusers_dir
# and deploy_work_dir before.
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_PREFIX}")
    message(FATAL_ERROR "The systemd units need an absolute install prefix, not '${CMAKE_INSTALL_PREFIX}'")
endif()

function(deploy_install_path result directory)
    if(IS_ABSOLUTE "${directory}")
        set(${result} "${directory}" PARENT_SCOPE)
    else()
        set(${result} "${CMAKE_INSTALL_PREFIX}/${directory}" PARENT_SCOPE)
    endif()
endfunction()

# One work directory per destination: installs may run side by side.
string(MD5 destination_key "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(work "${deploy_work_dir}/${destination_key}")
file(READ "${deploy_sandbox}" sandbox_settings)
string(REGEX REPLACE "^(#[^\n]*\n)+" "" sandbox_settings "${sandbox_settings}")
string(REGEX REPLACE "\n+$" "" sandbox_settings "${sandbox_settings}")
set(units "")
foreach(template IN LISTS deploy_unit_templates)
    get_filename_component(name "${template}" NAME)
    string(REGEX REPLACE "\\.in$" "" name "${name}")
    file(READ "${template}" text)
    string(REPLACE [[@sandbox@]] "${sandbox_settings}" text "${text}")
    string(REPLACE [[@bindir@]] "${CMAKE_INSTALL_PREFIX}/bin" text "${text}")
    file(WRITE "${work}/${name}" "${text}")
    list(APPEND units "${work}/${name}")
endforeach()
deploy_install_path(unit_dir "${deploy_unit_dir}")
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES ${units})
file(REMOVE_RECURSE "${work}")

if("$ENV{DESTDIR}" STREQUAL "")
    deploy_install_path(sysusers_dir "${deploy_sysusers_dir}")
    execute_process(COMMAND systemd-sysusers "${sysusers_dir}/supervision.conf" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(WARNING "systemd-sysusers could not create the users of the units (${status}): run "
                        "'systemd-sysusers ${sysusers_dir}/supervision.conf' as root")
    endif()
endif()
