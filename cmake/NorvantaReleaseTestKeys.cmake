# norvanta_release_test_keys(<dir> <pubkey variable>)
#
# The keys of the update tests, made once when the build tree is configured and kept only in it:
# the minisign release key the test programs trust (release.key, release.pub) and a second key
# they do not (foreign.key, foreign.pub), and a test CA (ca.pem) with the release server's
# certificate (server.pem, server.key) for "localhost" and 127.0.0.1. Sets <pubkey variable> to
# the Base64 form of release.pub, as the updater settings carry it.
function(norvanta_release_test_keys keys pubkey_var)
    find_program(MINISIGN minisign REQUIRED)
    find_program(OPENSSL openssl REQUIRED)
    file(MAKE_DIRECTORY ${keys})
    foreach(name release foreign)
        if(NOT EXISTS ${keys}/${name}.key)
            execute_process(COMMAND ${MINISIGN} -G -W -p ${keys}/${name}.pub -s ${keys}/${name}.key
                            OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE rc)
            if(NOT rc EQUAL 0)
                message(FATAL_ERROR "minisign -G failed: ${err}")
            endif()
        endif()
    endforeach()
    execute_process(COMMAND base64 -w 0 ${keys}/release.pub OUTPUT_VARIABLE pubkey
                    RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cannot encode the test release key")
    endif()

    if(NOT EXISTS ${keys}/server.pem)
        file(WRITE ${keys}/server.ext
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
        set(ec -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
        foreach(step
                "req;-x509;${ec};-days;3650;-subj;/CN=Norvanta Update Test CA;-addext;basicConstraints=critical,CA:TRUE;-addext;keyUsage=critical,keyCertSign,cRLSign;-keyout;${keys}/ca.key;-out;${keys}/ca.pem"
                "req;${ec};-subj;/CN=localhost;-keyout;${keys}/server.key;-out;${keys}/server.csr"
                "x509;-req;-days;3650;-in;${keys}/server.csr;-CA;${keys}/ca.pem;-CAkey;${keys}/ca.key;-CAcreateserial;-extfile;${keys}/server.ext;-out;${keys}/server.pem")
            execute_process(COMMAND ${OPENSSL} ${step} OUTPUT_QUIET ERROR_VARIABLE err
                            RESULT_VARIABLE rc)
            if(NOT rc EQUAL 0)
                file(REMOVE ${keys}/server.pem)
                message(FATAL_ERROR "openssl failed: ${err}")
            endif()
        endforeach()
    endif()
    set(${pubkey_var} ${pubkey} PARENT_SCOPE)
endfunction()
