/*
 * Decompresses a gzip body as it streams: GzipBody pulls chunks from the inner source, feeds them
 * to zlib and hands out decompressed pieces of up to 256 KiB per next call. It returns an empty
 * optional once the gzip data has ended.
 */
#include "net/gzip_body.hpp"

#include <zlib.h>

namespace velor::net {

namespace asio = boost::asio;

namespace {

constexpr std::size_t output_piece = 256 * 1024;

class GzipBody final : public BodySource {
public:
    explicit GzipBody(std::unique_ptr<BodySource> inner) : inner_(std::move(inner)) {
        // 16 + MAX_WBITS: expect a gzip header.
        ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    }
    ~GzipBody() override { inflateEnd(&z_); }

    asio::awaitable<NetResult<std::optional<std::string>>> next() override {
        if (!ok_)
            co_return NetError(FailureKind::connection, "gzip decoder could not start");
        for (;;) {
            if (finished_)
                co_return std::optional<std::string>();
            // Another chunk is read only after zlib has consumed every byte of the current one; if
            // the inner source ends before the gzip data does, that is an error.
            if (offset_ == input_.size()) {
                auto chunk = co_await inner_->next();
                if (!chunk.ok())
                    co_return std::move(chunk).error();
                if (!chunk.value())
                    co_return NetError(FailureKind::connection, "gzip body ended early");
                input_ = std::move(*chunk.value());
                offset_ = 0;
                continue;
            }
            std::string out(output_piece, '\0');
            z_.next_in = reinterpret_cast<Bytef*>(input_.data() + offset_);
            z_.avail_in = static_cast<uInt>(input_.size() - offset_);
            z_.next_out = reinterpret_cast<Bytef*>(out.data());
            z_.avail_out = static_cast<uInt>(out.size());
            int rc = inflate(&z_, Z_NO_FLUSH);
            // zlib's remaining input count shows how far it read; e.g. a 1000-byte chunk with
            // avail_in 200 left sets offset_ to 800.
            offset_ = input_.size() - z_.avail_in;
            out.resize(out.size() - z_.avail_out);
            if (rc == Z_STREAM_END) {
                finished_ = true;
                co_await drain_rest();
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                co_return NetError(FailureKind::connection,
                                   std::string("gzip body is damaged: ") +
                                       (z_.msg ? z_.msg : "inflate failed"));
            }
            // An empty piece is not handed out; the loop reads more input or, once the data has
            // finished, returns the end.
            if (!out.empty())
                co_return std::optional<std::string>(std::move(out));
        }
    }

private:
    // Reads what follows the gzip data so the connection can be reused.
    asio::awaitable<void> drain_rest() {
        for (;;) {
            auto chunk = co_await inner_->next();
            if (!chunk.ok() || !chunk.value())
                co_return;
        }
    }

    std::unique_ptr<BodySource> inner_;
    z_stream z_{};
    bool ok_ = false;
    bool finished_ = false;
    std::string input_;
    std::size_t offset_ = 0;
};

} // namespace

std::unique_ptr<BodySource> gunzip_body(std::unique_ptr<BodySource> inner) {
    return std::make_unique<GzipBody>(std::move(inner));
}

} // namespace velor::net
