/*
 * Serves the backend functions under /functions/v1: uploading a recording, reading one
 * transcription, generating and acknowledging its summary, acknowledging its transcript, and
 * reading or changing the caller's profile. Every route except the upload is wrapped by withUser,
 * which runs authenticate first and calls the handler only with a signed-in user. Handlers that
 * take a transcription then go through ownTranscription, so a record of another user is answered
 * like a missing one. Rows live in the stores of the shared ServerContext, uploads are written
 * under uploadsDir and passed to the worker by id, and recordJson and profileJson build the JSON
 * answers.
 */
#include "Crypto.h"
#include "DevServer.h"
#include "HttpSupport.h"
#include "Summarizer.h"
#include "TextUtil.h"

#include <charconv>
#include <chrono>
#include <thread>
#include <fstream>

namespace kestrova::devstack {

namespace {

// Shared by ownTranscription and the notFound outcome of the summary acknowledgement, so both 404
// answers read the same.
const char* kNoLongerExists = "backend transcription no longer exists";

Json optionalJson(const std::optional<std::string>& v)
{
    // An absent value becomes JSON null rather than an omitted key, so every record carries the
    // same set of fields.
    return v ? Json(*v) : Json(nullptr);
}

// Record times go through isoTimestamp, while profileJson uses databaseTimestamp.
Json recordJson(const TranscriptionRow& t)
{
    Json utterances = Json::array();
    for (const auto& u : t.utterances)
        utterances.push_back({{"speaker_key", u.speakerKey}, {"text", u.text}});
    return {{"id", t.id},
            {"status", t.status},
            {"source_type", t.sourceType},
            {"audio_duration_seconds", t.audioDurationSeconds},
            {"summary_mode", t.summaryMode},
            {"summary_enabled", t.summaryEnabled},
            {"summary_prompt", optionalJson(t.summaryPrompt)},
            {"transcript_text", optionalJson(t.transcriptText)},
            {"summary_text", optionalJson(t.summaryText)},
            {"utterances", utterances},
            {"error_code", optionalJson(t.errorCode)},
            {"error_message", optionalJson(t.errorMessage)},
            {"created_at", isoTimestamp(t.createdAtMicros)},
            {"updated_at", isoTimestamp(t.updatedAtMicros)}};
}

Json profileJson(const AppUserProfileRow& p)
{
    // built_in_default_summary_prompt is the current built-in text, not a stored value; the custom
    // one is null when the profile has none.
    return {{"id", p.userId},
            {"created_at", databaseTimestamp(p.createdAtMicros)},
            {"updated_at", databaseTimestamp(p.updatedAtMicros)},
            {"built_in_default_summary_prompt", builtInSummaryPrompt()},
            {"custom_default_summary_prompt", optionalJson(p.customPrompt)}};
}

// The signed-in user of a backend call, or an answer of 401 already written.
std::optional<AuthUser> authenticate(ServerContext& c, const httplib::Request& req, httplib::Response& res)
{
    const std::string token = bearerToken(req);
    std::optional<AuthUser> user;
    // An empty token skips the lookup. When the fault injector's takeUnauthorized returns true for
    // this token, the lookup is skipped too, and the caller gets the same 401 as for an unknown
    // token.
    if (!token.empty() && !c.faults->takeUnauthorized(token))
        user = c.auth->userForAccessToken(token);
    if (!user)
        sendBackendError(res, 401, "Unauthorized", std::string("unauthorized"));
    return user;
}

// The caller's own transcription named by the path, or an answer of 404.
// Another user's record is reported exactly like a missing one.
std::optional<TranscriptionRow> ownTranscription(ServerContext& c, const AuthUser& user,
                                                 const httplib::Request& req, httplib::Response& res)
{
    // The captured id is normalised by canonicalUuid; an empty result means no lookup is made and
    // the answer is 404.
    const std::string id = canonicalUuid(req.matches[1].str());
    std::optional<TranscriptionRow> row;
    if (!id.empty())
        row = c.transcriptions->find(id);
    // Comparing owners here makes a foreign id answer exactly like an unknown one, so the answer
    // does not reveal whether the id exists.
    if (!row || row->userId != user.id) {
        sendBackendError(res, 404, kNoLongerExists, std::string("transcription_not_found"));
        return std::nullopt;
    }
    return row;
}

std::string extensionFor(const std::string& contentType)
{
    // Only the media type before any ';' parameter counts, case-insensitively: "Audio/X-M4A;
    // codecs=mp4a" gives ".m4a". Without ';', find returns npos and the whole value is used.
    // Unknown types get ".audio".
    const std::string type = toLower(contentType.substr(0, contentType.find(';')));
    if (type == "audio/mp4" || type == "audio/m4a" || type == "audio/x-m4a")
        return ".m4a";
    if (type == "audio/wav" || type == "audio/x-wav" || type == "audio/wave")
        return ".wav";
    if (type == "audio/aac")
        return ".aac";
    return ".audio";
}

void createTranscription(ServerContext& c, const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader)
{
    // Whatever the answer, the body is read so the connection stays usable.
    const auto user = authenticate(c, req, res);
    // The id is chosen before the body is read so the partial file can be named after it; the same
    // id becomes the row id and the final file name.
    const std::string id = newUuid();
    const auto partial = c.uploadsDir / (id + ".part");
    std::int64_t received = 0;
    bool tooLarge = false;
    bool complete = true;
    {
        std::ofstream out;
        // Without a user the stream stays closed and the body is only counted and discarded, after
        // authenticate has already written the 401.
        if (user)
            out.open(partial, std::ios::binary | std::ios::trunc);
        // complete is the reader's result: false when the callback stopped the read or the body
        // ended early.
        complete = reader([&](const char* data, size_t length) {
            received += static_cast<std::int64_t>(length);
            // Once the running total passes maxUploadBytes the callback returns false, which stops
            // reading. With a limit of 100 and chunks of 60, the second chunk (total 120) is not
            // written and no more is read.
            if (received > c.options.maxUploadBytes)
                tooLarge = true;
            if (user && !tooLarge)
                out.write(data, static_cast<std::streamsize>(length));
            return !tooLarge;
        });
        // Checked inside the block, before the stream closes; a failed open or write removes the
        // partial file and answers 500.
        if (user && !out) {
            std::filesystem::remove(partial);
            sendBackendError(res, 500, "Cannot store the upload", std::string("storage_failed"));
            return;
        }
    }
    if (!user)
        return;
    // A body cut short (the client went away mid-upload) is no recording.
    if (!complete && !tooLarge) {
        std::filesystem::remove(partial);
        sendBackendError(res, 400, "The upload was incomplete", std::string("incomplete_upload"));
        return;
    }
    std::string failure;
    int status = 400;
    std::optional<std::string> code;
    const std::string mode = req.has_header("x-kestrova-summary-mode") ? req.get_header_value("x-kestrova-summary-mode")
                                                                         : std::string("default");
    const std::string enabled = req.has_header("x-kestrova-summary-enabled")
        ? req.get_header_value("x-kestrova-summary-enabled")
        : std::string("true");
    const std::string durationText = req.get_header_value("x-kestrova-audio-duration-seconds");
    const std::string key = req.get_header_value("idempotency-key");
    // Stays 0 when the duration header is absent or empty.
    std::int64_t duration = 0;
    // Checks run in this order and only the first failure is reported; every failure except the
    // size limit answers 400.
    if (tooLarge) {
        failure = "The upload is too large";
        status = 413;
        code = "payload_too_large";
    } else if (received == 0) {
        failure = "The upload has no audio";
        code = "empty_upload";
    } else if (mode != "default" && mode != "custom") {
        failure = "x-kestrova-summary-mode must be \"default\" or \"custom\"";
        code = "invalid_summary_mode";
    } else if (enabled != "true" && enabled != "false") {
        failure = "x-kestrova-summary-enabled must be \"true\" or \"false\"";
        code = "invalid_summary_enabled";
    } else if (req.has_header("idempotency-key") && (key.empty() || key.size() > 255)) {
        failure = "idempotency-key must be 1 to 255 characters";
        code = "invalid_idempotency_key";
    } else if (!durationText.empty()) {
        // from_chars accepts a leading minus, so "-3" parses and is refused by duration < 0;
        // "12.5" stops at the dot, leaving ptr short of the end, and is refused; "12" gives 12.
        auto [ptr, ec] = std::from_chars(durationText.data(), durationText.data() + durationText.size(), duration);
        if (ec != std::errc() || ptr != durationText.data() + durationText.size() || duration < 0) {
            failure = "x-kestrova-audio-duration-seconds must be a whole number of seconds";
            code = "invalid_duration";
        }
    }
    // Refusals delete the partial file before answering.
    if (!failure.empty()) {
        std::filesystem::remove(partial);
        sendBackendError(res, status, failure, code);
        return;
    }
    // The extension comes from the declared Content-Type, and the file gets its final name only
    // after every check passed.
    const auto audio = c.uploadsDir / (id + extensionFor(req.get_header_value("Content-Type")));
    std::filesystem::rename(partial, audio);

    TranscriptionRow row;
    row.id = id;
    row.userId = user->id;
    row.sourceType = req.has_header("x-kestrova-source-type") ? req.get_header_value("x-kestrova-source-type")
                                                              : std::string("meeting");
    row.audioDurationSeconds = double(duration);
    row.summaryMode = mode;
    row.summaryEnabled = enabled == "true";
    // The prompt is fixed at upload time: custom mode copies the profile's effective prompt and
    // default mode the built-in one. generateSummary reads this stored copy, so later profile
    // edits do not change this recording.
    row.summaryPrompt = mode == "custom" ? c.profiles->effectivePrompt(user->id) : builtInSummaryPrompt();
    row.audioPath = audio.string();
    row.contentType = req.get_header_value("Content-Type");
    // Created and updated times start equal, taken from the injected clock.
    row.createdAtMicros = row.updatedAtMicros = c.options.clock();
    if (!key.empty()) {
        // A repeat of a request whose answer the client never saw: the first
        // transcription answers it, and this upload is dropped.
        if (const auto earlier = c.transcriptions->insertUnlessKeyUsed(row, key)) {
            std::filesystem::remove(audio);
            sendJson(res, 200, recordJson(*earlier));
            return;
        }
    } else {
        c.transcriptions->insert(row);
    }
    // The worker receives only the id and works from the stored row.
    c.worker->enqueue(id);
    // An injected delay comes after the row is stored and queued. A client that gives up waiting
    // still leaves a transcription behind, and a retry with the same idempotency key is answered
    // by that row.
    if (const int delay = c.faults->settings().createAnswerDelayMs; delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    sendJson(res, 200, recordJson(row));
}

void generateSummary(ServerContext& c, const AuthUser& user, const httplib::Request& req, httplib::Response& res)
{
    const auto row = ownTranscription(c, user, req, res);
    if (!row)
        return;
    // Checked in order: expired and already acknowledged both answer 410 with the same error code,
    // an unfinished transcription 409, and a malformed body 400.
    if (row->summaryExpired) {
        sendBackendError(res, 410, "summary delivery has expired", std::string("summary_delivery_expired"));
        return;
    }
    if (row->summaryAcknowledged) {
        sendBackendError(res, 410, "summary result is no longer available", std::string("summary_delivery_expired"));
        return;
    }
    if (row->status != "completed") {
        sendBackendError(res, 409, "The transcription is not completed", std::string("transcription_not_completed"));
        return;
    }
    const auto body = parseJsonBody(req.body);
    if (!body || !body->is_object() || !body->contains("transcript_text") || !(*body)["transcript_text"].is_string()
        || !body->contains("utterances") || !(*body)["utterances"].is_array()) {
        sendBackendError(res, 400, "The summary request needs \"transcript_text\" and \"utterances\"",
                         std::string("invalid_request"));
        return;
    }
    SummaryInput input;
    input.transcriptText = (*body)["transcript_text"].get<std::string>();
    // Utterances that are not objects, or lack a string speaker_key and text, are skipped without
    // an error.
    for (const auto& u : (*body)["utterances"])
        if (u.is_object() && u.value("speaker_key", Json()).is_string() && u.value("text", Json()).is_string())
            input.utterances.push_back({u["speaker_key"].get<std::string>(), u["text"].get<std::string>(), 0, 0});
    // Optional fields of the wrong type are ignored rather than refused.
    if (auto it = body->find("title"); it != body->end() && it->is_string())
        input.title = it->get<std::string>();
    if (auto it = body->find("description"); it != body->end() && it->is_string())
        input.description = it->get<std::string>();
    if (auto it = body->find("speaker_names"); it != body->end() && it->is_object())
        for (const auto& [key, name] : it->items())
            if (name.is_string())
                input.speakerNames[key] = name.get<std::string>();
    // The instructions come from the prompt stored on the row; a row without one falls back to the
    // built-in prompt.
    input.instructions = row->summaryPrompt.value_or(builtInSummaryPrompt());
    // With a blank transcript and no usable utterances nothing is summarised or stored, and the
    // answer is still 200 with error_code no_speech_detected.
    if (trim(input.transcriptText).empty() && input.utterances.empty()) {
        sendJson(res, 200, {{"summary_text", ""}, {"error_code", "no_speech_detected"},
                            {"error_message", "No speech was detected in the recording."}});
        return;
    }
    const std::string summary = summarize(input);
    // The summary is stored before the answer, so a later acknowledgement does not get the
    // noSummary outcome.
    c.transcriptions->setSummary(row->id, summary);
    sendJson(res, 200, {{"summary_text", summary}, {"error_code", nullptr}, {"error_message", nullptr}});
}

void acknowledgeSummary(ServerContext& c, const AuthUser& user, const httplib::Request& req, httplib::Response& res)
{
    const auto row = ownTranscription(c, user, req, res);
    if (!row)
        return;
    // The store decides the outcome; its notFound answer uses the same text and code as
    // ownTranscription's 404.
    switch (c.transcriptions->acknowledgeSummary(row->id)) {
    case SummaryAckOutcome::acknowledged:
        sendJson(res, 200, {{"acknowledged", true}});
        break;
    case SummaryAckOutcome::notFound:
        sendBackendError(res, 404, kNoLongerExists, std::string("transcription_not_found"));
        break;
    case SummaryAckOutcome::alreadyAcknowledged:
        sendBackendError(res, 409, "Summary already acknowledged for this transcription",
                         std::string("summary_already_acknowledged"));
        break;
    case SummaryAckOutcome::expired:
        sendBackendError(res, 410, "summary delivery has expired", std::string("summary_delivery_expired"));
        break;
    case SummaryAckOutcome::noSummary:
        sendBackendError(res, 409, "No summary has been generated for this transcription",
                         std::string("summary_not_generated"));
        break;
    }
}

} // namespace

void installBackendRoutes(httplib::Server& server, ServerContext& c)
{
    const std::string base = "/functions/v1";
    // The one capture group is what ownTranscription reads as matches[1].
    const std::string id = "/transcriptions/([^/]+)";
    // Wraps a handler that takes the user so it runs only after authenticate succeeds; otherwise
    // authenticate's 401 is the answer. The context is captured by reference, so it must outlive
    // the server.
    auto withUser = [&c](auto handler) {
        return [&c, handler](const httplib::Request& req, httplib::Response& res) {
            if (const auto user = authenticate(c, req, res))
                handler(*user, req, res);
        };
    };

    // Registered with a ContentReader so the body streams to disk. It is not wrapped by withUser
    // because createTranscription must read the body even when it answers 401.
    server.Post(base + "/transcriptions",
                [&c](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                    createTranscription(c, req, res, reader);
                });
    server.Get(base + id, withUser([&c](const AuthUser& user, const httplib::Request& req, httplib::Response& res) {
                   if (const auto row = ownTranscription(c, user, req, res))
                       sendJson(res, 200, recordJson(*row));
               }));
    // The summary and both acknowledgements go through addPost, so they are also reached when sent
    // with no body and no Content-Length.
    addPost(server, c, base + id + "/summary", withUser([&c](const AuthUser& user, const httplib::Request& req,
                                                      httplib::Response& res) { generateSummary(c, user, req, res); }));
    addPost(server, c, base + id + "/transcript/ack",
                withUser([&c](const AuthUser& user, const httplib::Request& req, httplib::Response& res) {
                    const auto row = ownTranscription(c, user, req, res);
                    if (!row)
                        return;
                    // A transcript can be acknowledged once it has completed or failed; any other
                    // status answers 409.
                    if (row->status != "completed" && row->status != "failed") {
                        sendBackendError(res, 409, "The transcription is not finished",
                                         std::string("transcription_not_completed"));
                        return;
                    }
                    c.transcriptions->acknowledgeTranscript(row->id);
                    sendJson(res, 200, {{"acknowledged", true}});
                }));
    addPost(server, c, base + id + "/summary/ack",
                withUser([&c](const AuthUser& user, const httplib::Request& req, httplib::Response& res) {
                    acknowledgeSummary(c, user, req, res);
                }));
    server.Get(base + "/app-user",
               withUser([&c](const AuthUser& user, const httplib::Request&, httplib::Response& res) {
                   sendJson(res, 200, profileJson(c.profiles->get(user.id)));
               }));
    server.Patch(base + "/app-user",
                 withUser([&c](const AuthUser& user, const httplib::Request& req, httplib::Response& res) {
                     const auto body = parseJsonBody(req.body);
                     // The key must be present; leaving it out is refused rather than read as no
                     // change.
                     if (!body || !body->is_object() || !body->contains("customSummaryPrompt")) {
                         sendBackendError(res, 400, "The body must be an object with \"customSummaryPrompt\"",
                                          std::string("invalid_request"));
                         return;
                     }
                     const Json& prompt = (*body)["customSummaryPrompt"];
                     if (!prompt.is_null() && !prompt.is_string()) {
                         sendBackendError(res, 400, "\"customSummaryPrompt\" must be a string or null",
                                          std::string("invalid_request"));
                         return;
                     }
                     // JSON null clears the custom prompt; a string is stored trimmed.
                     const auto value = prompt.is_null() ? std::nullopt
                                                         : std::optional<std::string>(trim(prompt.get<std::string>()));
                     sendJson(res, 200, profileJson(c.profiles->setCustomPrompt(user.id, value)));
                 }));
}

} // namespace kestrova::devstack
