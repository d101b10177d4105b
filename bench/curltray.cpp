// The floor for a tray program that talks to a server with libcurl: bench/minimaltray's one tray
// icon, plus one GET of the URL given, made with libcurl once the icon is up. Resident memory
// past minimaltray's is what libcurl and the libraries it loads cost once they have run.
//   curltray URL
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <curl/curl.h>

#include <cstdio>

namespace {

size_t discard(char *, size_t size, size_t count, void *)
{
    return size * count;
}

void getOnce(const QByteArray &url)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    const CURLcode result = curl_easy_perform(easy);
    if (result != CURLE_OK)
        std::fprintf(stderr, "curltray: %s\n", curl_easy_strerror(result));
    curl_easy_cleanup(easy);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc < 2) {
        std::fprintf(stderr, "usage: curltray URL\n");
        return 2;
    }
    const QByteArray url(argv[1]);
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::darkCyan);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.setToolTip(QStringLiteral("curl"));
    tray.show();
    QTimer::singleShot(0, &app, [url] { getOnce(url); });
    return app.exec();
}
