/*
 * Registers three routes on an httplib server. A GET on /signup/ shows an empty form. A POST
 * checks the form and makes an unconfirmed account through AuthStore::sign_up. A GET on
 * /signup/confirm hands its token to AuthStore::confirm_email. Every answer is a whole HTML page
 * built by page(), and each value the user typed is run through escape_html before it goes into
 * the page. The POST is wrapped in small_body, so its form fields can be read with get_param_value
 * only after the body has been read within the size limit.
 */
#include "signup_page.h"
#include "small_body.h"

#include <httplib.h>

#include "html.h"

namespace kq::site {

namespace {

// The title is escaped for both <title> and <h1>. `content` is inserted as it is, so each caller
// escapes its own parts.
std::string page(const std::string& title, const std::string& content) {
  return R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex">
<title>)" + escape_html(title) +
         R"( · Kestovar</title>
<link rel="icon" href="/favicon.svg" type="image/svg+xml">
<style>
body{margin:0;font:15px/1.45 system-ui,sans-serif;background:#16110e;color:#f3ede8}
main{max-width:400px;margin:10vh auto;background:#241c17;border-radius:12px;padding:28px 32px}
h1{font-size:22px;margin:0 0 12px}
label{display:block;margin:12px 0 4px}
input{box-sizing:border-box;width:100%;padding:8px 10px;border-radius:6px;border:1px solid #5a4a40;background:#16110e;color:inherit;font:inherit}
button{margin-top:16px;padding:8px 18px;border-radius:6px;border:0;background:#e07a3f;color:#16110e;font:inherit;cursor:pointer}
.err{color:#ff8a80;margin:12px 0 0}
a{color:#f0a070;overflow-wrap:anywhere}
</style>
</head>
<body>
<main>
<h1>)" + escape_html(title) +
         "</h1>\n" + content + "</main>\n</body>\n</html>\n";
}

// After a refusal the typed email and name are filled in again so they need not be retyped. The
// password is never sent back.
std::string form(const std::string& email, const std::string& name, const std::string& error) {
  std::string html = "<form method=\"post\" action=\"/signup/\">\n";
  html += "<label for=\"email\">Email</label>\n<input id=\"email\" name=\"email\" type=\"email\" "
          "autocomplete=\"email\" required value=\"" + escape_html(email) + "\">\n";
  // minlength lets the browser refuse a short password before sending it. The POST handler checks
  // the length again, because a request need not come from this form.
  html += "<label for=\"password\">Password</label>\n<input id=\"password\" name=\"password\" "
          "type=\"password\" autocomplete=\"new-password\" required minlength=\"" +
          std::to_string(min_password_length) + "\">\n";
  html += "<label for=\"name\">Name (optional)</label>\n<input id=\"name\" name=\"name\" "
          "autocomplete=\"name\" value=\"" + escape_html(name) + "\">\n";
  if (!error.empty()) html += "<p class=\"err\" role=\"alert\">" + escape_html(error) + "</p>\n";
  html += "<button type=\"submit\">Create account</button>\n</form>\n";
  html += "<p><a href=\"/desktop/\">Back to sign-in</a></p>\n";
  return html;
}

void send_page(httplib::Response& res, int status, const std::string& html) {
  send_page_headers(res);
  res.status = status;
  res.set_content(html, "text/html; charset=utf-8");
}

}  // namespace

void install_signup_page(httplib::Server& server, AuthStore& store) {
  server.Get("/signup/", [](const httplib::Request&, httplib::Response& res) {
    send_page(res, 200, page("Create an account", form("", "", "")));
  });

  server.Post("/signup/", small_body([&store](const httplib::Request& req, httplib::Response& res) {
    std::string email = req.get_param_value("email");
    std::string password = req.get_param_value("password");
    std::string name = req.get_param_value("name");
    std::string normalized = normalize_email(email);
    std::string error;
    if (!valid_email(normalized)) {
      error = "Enter an e-mail address.";
    } else if (password.size() < min_password_length) {
      error = "The password needs at least " + std::to_string(min_password_length) + " characters.";
    }
    if (!error.empty()) {
      send_page(res, 400, page("Create an account", form(email, name, error)));
      return;
    }
    // No token comes back when the normalized address already has an account. That account is left
    // as it was, and the answer is 409.
    auto token = store.sign_up(normalized, password, name);
    if (!token) {
      send_page(res, 409, page("Create an account",
                               form(email, name, "That email already has an account.")));
      return;
    }
    // The real site mails this link; the stand-in shows it.
    std::string link = "/signup/confirm?token=" + *token;
    // The link is escaped because it goes inside an href attribute.
    send_page(res, 200,
              page("Confirm your email",
                   "<p>The account for <strong>" + escape_html(normalized) +
                       "</strong> is made, but not verified yet: signing in is refused until the "
                       "address is confirmed.</p>\n<p>A real site would mail this link:</p>\n"
                       "<p><a class=\"confirm\" href=\"" + escape_html(link) + "\">Confirm " +
                       escape_html(normalized) + "</a></p>\n"
                       "<p><a href=\"/desktop/\">Back to sign-in</a></p>\n"));
  }));

  server.Get("/signup/confirm", [&store](const httplib::Request& req, httplib::Response& res) {
    // A token fails when it is unknown, already used or expired. The tests show that the same link
    // works only once.
    if (!store.confirm_email(req.get_param_value("token"))) {
      send_page(res, 400, page("Link not valid",
                               "<p>This confirmation link is unknown, used or expired.</p>\n"
                               "<p><a href=\"/signup/\">Create an account</a></p>\n"));
      return;
    }
    send_page(res, 200, page("Email confirmed",
                             "<p>Your email is confirmed. You can sign in now.</p>\n"
                             "<p><a href=\"/desktop/\">Sign in</a></p>\n"));
  });
}

}  // namespace kq::site
