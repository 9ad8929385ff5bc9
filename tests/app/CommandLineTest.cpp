/*
 * Checks that parseCommandLine turns an argument list into one request kind plus a headless flag.
 * It rejects unknown verbs, extra arguments and --headless combined with a verb. It also checks
 * that RemoteControlNames derives the bus service, object path and interface from a bundle
 * identifier. Each table row runs under SCOPED_TRACE, so a failure names the arguments that caused
 * it.
 */
#include "app/CommandLine.h"
#include "app/RemoteControl.h"

#include <gtest/gtest.h>

using namespace kestrova;
using Kind = CommandLineRequest::Kind;

TEST(CommandLine, VerbsUrlsAndMistakes)
{
    struct Case {
        QStringList arguments;
        Kind kind;
        bool headless;
    };
    const Case cases[] = {
        {{}, Kind::Run, false},
        {{"--headless"}, Kind::Run, true},
        {{"toggle-recording"}, Kind::ToggleRecording, false},
        {{"start-recording"}, Kind::StartRecording, false},
        {{"stop-recording"}, Kind::StopRecording, false},
        {{"status"}, Kind::Status, false},
        {{"retry-uploads"}, Kind::RetryUploads, false},
        {{"sign-in"}, Kind::SignIn, false},
        {{"sign-out"}, Kind::SignOut, false},
        {{"check-for-updates"}, Kind::CheckForUpdates, false},
        {{"contact-support"}, Kind::ContactSupport, false},
        {{"--help"}, Kind::Help, false},
        {{"kestrova://auth/callback?code=abc&state=x"}, Kind::OpenURL, false},
        {{"KESTROVA://auth/callback"}, Kind::OpenURL, false},
        // Addresses the running instance will refuse are still handed to it, to say so.
        {{"https://example.com/"}, Kind::OpenURL, false},
        {{"file:///etc/passwd"}, Kind::OpenURL, false},
        {{"kestrova://a b"}, Kind::OpenURL, false},
        // Mistakes: unknown verbs, two commands, --headless with a verb.
        {{"start"}, Kind::Invalid, false},
        {{"Status"}, Kind::Invalid, false},
        {{"--verbose"}, Kind::Invalid, false},
        {{"status", "status"}, Kind::Invalid, false},
        {{"kestrova://auth/callback", "status"}, Kind::Invalid, false},
        {{"--headless", "start-recording"}, Kind::Invalid, true},
        {{"retry-uploads", "now"}, Kind::Invalid, false},
        {{"--headless", "sign-in"}, Kind::Invalid, true},
        {{"signin"}, Kind::Invalid, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const CommandLineRequest request = parseCommandLine(c.arguments);
        EXPECT_EQ(request.kind, c.kind);
        // For Invalid rows only a non-empty error is required; the headless column is not
        // compared.
        if (c.kind == Kind::Invalid)
            EXPECT_FALSE(request.error.isEmpty());
        else
            EXPECT_EQ(request.headless, c.headless);
    }
    // Handed over exactly as given: the running instance compares the host as written.
    EXPECT_EQ(parseCommandLine({"kestrova://AUTH/callback?code=a%2Bb"}).address, QStringLiteral("kestrova://AUTH/callback?code=a%2Bb"));
}

TEST(RemoteControlNames, DerivedFromTheBundleIdentifierAndValidOnTheBus)
{
    struct Case {
        QString identifier, service, path;
    };
    // Hyphens become underscores, a component starting with a digit gains a leading underscore,
    // and an empty identifier falls back to "kestrova". The path is the service with dots turned
    // into slashes, so "org.9lives.app" gives "org._9lives.app" and then "/org/_9lives/app".
    const Case cases[] = {
        {"com.corvanlab.kestrova", "com.corvanlab.kestrova", "/com/corvanlab/kestrova"},
        {"com.example.my-app", "com.example.my_app", "/com/example/my_app"},
        {"org.9lives.app", "org._9lives.app", "/org/_9lives/app"},
        {"", "kestrova", "/kestrova"},
    };
    for (const auto& c : cases) {
        const auto names = RemoteControlNames::forBundleIdentifier(c.identifier);
        EXPECT_EQ(names.service, c.service);
        EXPECT_EQ(names.path, c.path);
        // For example, "com.example.my-app" yields the interface
        // "com.example.my_app.RemoteControl".
        EXPECT_EQ(names.interface, c.service + QStringLiteral(".RemoteControl"));
    }
}
