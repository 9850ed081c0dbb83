# The WebView2 SDK for the Windows backend: the pinned NuGet package Microsoft.Web.WebView2,
# restored at configure time with the .NET SDK's own client into the build tree. Nothing of it is
# committed. On success:
#   NORVANTA_WEBVIEW2_FOUND        ON
#   NORVANTA_WEBVIEW2_INCLUDE_DIR  the folders holding WebView2.h and what it needs under MinGW
#   NORVANTA_WEBVIEW2_LOADER_DLL   the x64 WebView2Loader.dll, shipped beside the shell and loaded
#                                  at run time
# When the restore fails, NORVANTA_WEBVIEW2_FOUND is OFF and a configure message says why; the
# caller then leaves the webview adapter out.
set(NORVANTA_WEBVIEW2_VERSION 1.0.2903.40 CACHE STRING "Pinned Microsoft.Web.WebView2 package version")

function(norvanta_restore_webview2)
    set(NORVANTA_WEBVIEW2_FOUND OFF PARENT_SCOPE)
    set(root ${CMAKE_BINARY_DIR}/webview2-sdk)
    set(packages ${root}/packages)
    set(native ${packages}/microsoft.web.webview2/${NORVANTA_WEBVIEW2_VERSION}/build/native)

    if(NOT EXISTS ${native}/include/WebView2.h OR NOT EXISTS ${native}/x64/WebView2Loader.dll)
        find_program(NORVANTA_DOTNET dotnet)
        if(NOT NORVANTA_DOTNET)
            message(WARNING "WebView2 SDK not restored: no 'dotnet' (the .NET SDK) on PATH; "
                            "the webview adapter is left out of this build")
            return()
        endif()
        # A project file that only names the package: restoring it downloads the package and
        # nothing is compiled.
        file(WRITE ${root}/webview2-restore.csproj
             "<Project Sdk=\"Microsoft.NET.Sdk\">\n"
             "  <PropertyGroup><TargetFramework>netstandard2.0</TargetFramework></PropertyGroup>\n"
             "  <ItemGroup>\n"
             "    <PackageReference Include=\"Microsoft.Web.WebView2\" "
             "Version=\"${NORVANTA_WEBVIEW2_VERSION}\" />\n"
             "  </ItemGroup>\n"
             "</Project>\n")
        message(STATUS "Restoring Microsoft.Web.WebView2 ${NORVANTA_WEBVIEW2_VERSION} with dotnet")
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
                    DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
                    ${NORVANTA_DOTNET} restore ${root}/webview2-restore.csproj
                    --packages ${packages}
            WORKING_DIRECTORY ${root}
            RESULT_VARIABLE result
            OUTPUT_VARIABLE output
            ERROR_VARIABLE output
            TIMEOUT 600)
        if(NOT result EQUAL 0 OR NOT EXISTS ${native}/include/WebView2.h
           OR NOT EXISTS ${native}/x64/WebView2Loader.dll)
            message(WARNING "WebView2 SDK not restored (dotnet restore: ${result}); the webview "
                            "adapter is left out of this build. The client said:\n${output}")
            return()
        endif()
    endif()

    # WebView2.h names "EventToken.h"; MinGW-w64 ships that header in lower case, and a
    # case-sensitive file system does not find it. A one-line forwarder in the build tree does.
    file(WRITE ${root}/mingw-shim/EventToken.h "#include <eventtoken.h>\n")
    set(NORVANTA_WEBVIEW2_FOUND ON PARENT_SCOPE)
    set(NORVANTA_WEBVIEW2_INCLUDE_DIR ${native}/include ${root}/mingw-shim PARENT_SCOPE)
    set(NORVANTA_WEBVIEW2_LOADER_DLL ${native}/x64/WebView2Loader.dll PARENT_SCOPE)
    message(STATUS "WebView2 SDK ${NORVANTA_WEBVIEW2_VERSION}: ${native}")
endfunction()
