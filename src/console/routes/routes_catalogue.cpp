// Catalogue routes: creative cards, products and their reference images. Each route parses its
// input, calls one store operation and translates that operation's errors only.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "console/context.h"
#include "console/http.h"
#include "console/routes/route_errors.h"
#include "console/routes/route_families.h"
#include "console/routes/query_params.h"
#include "store/repository.h"
#include "store/catalogue/repository_cards.h"
#include "store/catalogue/repository_catalogue.h"
#include "store/requests/catalogue_requests.h"

namespace korv::console {

namespace {

// Binds the HTTP paths for creative cards, products and product images to handlers that keep a
// reference to the ConsoleContext, so the context has to outlive the route table. A request body
// is parsed before the store is called, and a malformed one therefore reaches no store operation.
// The store call then runs inside an error-mapping wrapper, except for plain lists, and the
// response is written after that call has returned. A failed operation leaves the handler as an
// exception, with no half-built answer.
constexpr const char* kUnnamedImageUpload = "upload.bin";
// Travels to add_product_image on the same path as a role sent by the form, so it has to be a
// value the store accepts.
constexpr const char* kDefaultImageRole = "secondary";

void register_creative_card_routes(Routes& routes, ConsoleContext& context) {
  // These cards come from a free function, so the handler captures nothing and does not touch the
  // repository.
  routes.get("/api/system-creative-cards", [](const Request&, Response& response) {
    response.json(list_system_creative_cards());
  });
  routes.get("/api/creative-cards", [&context](const Request&, Response& response) {
    response.json(context.repo().creative_cards().list_creative_cards());
  });
  routes.post("/api/creative-cards", [&context](const Request& request, Response& response) {
    // Parsing stays outside map_store_errors: a body failure keeps its own form and is not
    // translated as a store error.
    const auto card = schemas::parse_CreativeCardCreate(request.body);
    response.json(map_store_errors([&] { return context.repo().creative_cards().create_creative_card(card); }), 201);
  });
  routes.put("/api/creative-cards/{card_id}", [&context](const Request& request, Response& response) {
    const auto card = schemas::parse_CreativeCardUpdate(request.body);
    response.json(map_store_errors(
        [&] { return context.repo().creative_cards().update_creative_card(request.path_param("card_id"), card); }));
  });
  routes.del("/api/creative-cards/{card_id}", [&context](const Request& request, Response& response) {
    // The operation returns nothing here. map_not_found passes that through because its return
    // type is deduced, and a missing card leaves as 404 before no_content is reached.
    map_not_found([&] { context.repo().creative_cards().delete_creative_card(request.path_param("card_id")); });
    response.no_content();
  });
}

void register_product_routes(Routes& routes, ConsoleContext& context) {
  routes.get("/api/products", [&context](const Request&, Response& response) {
    response.json(context.repo().catalogue().list_products());
  });
  routes.post("/api/products", [&context](const Request& request, Response& response) {
    const auto product = schemas::parse_ProductCreate(request.body);
    response.json(map_store_errors([&] { return context.repo().catalogue().create_product(product); }), 201);
  });
  routes.put("/api/products/{product_id}", [&context](const Request& request, Response& response) {
    const auto product = schemas::parse_ProductUpdate(request.body);
    // The id comes from the path and the new values from the body, so the path alone decides which
    // product is changed.
    response.json(
        map_store_errors([&] { return context.repo().catalogue().update_product(request.path_param("product_id"), product); }));
  });
  routes.get("/api/products/{product_id}/auto-quality", [&context](const Request& request, Response& response) {
    // An unsaved shop choice of the product form may be previewed before it is stored.
    const std::string shop_id = text_query(request, "shop_id");
    // An absent shop_id and one sent empty both arrive as an empty string, so the store cannot
    // tell them apart.
    response.json(map_not_found([&] {
      return context.repo().catalogue().describe_product_auto_quality_readiness(request.path_param("product_id"), shop_id);
    }));
  });
  routes.del("/api/products/{product_id}", [&context](const Request& request, Response& response) {
    // Uses map_store_errors, while deleting a card or an image goes through map_not_found and
    // translates a missing record alone.
    map_store_errors([&] { context.repo().catalogue().delete_product(request.path_param("product_id")); });
    response.no_content();
  });
  routes.get("/api/products/{product_id}", [&context](const Request& request, Response& response) {
    response.json(map_not_found([&] { return context.repo().catalogue().get_product(request.path_param("product_id")); }));
  });
}

// Upload and ordering are addressed through the product; reading and deleting use the image's own
// id and need no product id.
void register_product_image_routes(Routes& routes, ConsoleContext& context) {
  // Reference images are small: the transport has read the whole form before the route runs.
  routes.post("/api/products/{product_id}/images", [&context](const Request& request, Response& response) {
    const UploadedFile* image = request.file("image");
    // This check must stay ahead of the lines below, which dereference the pointer, and of the
    // store call.
    if (image == nullptr) {
      throw schemas::RequestValidationError(
          {schemas::Failure{"missing", {schemas::LocPart{std::string("body")}, schemas::LocPart{std::string("image")}}, "Field required"}});
    }
    // A role field sent empty takes the default, as a form field that was not sent.
    const UploadedFile* role = request.file("role");
    // The null test comes first because the content is read through the pointer. No role field and
    // an empty one both give "secondary"; a role of one space is not empty and goes to the store
    // unchanged.
    const std::string role_text = role != nullptr && !role->content.empty() ? role->content : kDefaultImageRole;
    // A part sent without a file name is stored under "upload.bin", so the store receives a
    // non-empty name.
    const std::string file_name = image->filename.empty() ? kUnnamedImageUpload : image->filename;
    response.json(map_store_errors([&] {
                    return context.repo().catalogue().add_product_image(request.path_param("product_id"), file_name,
                                                                        image->content_type, image->content, role_text);
                  }),
                  201);
  });
  routes.get("/api/product-images/{image_id}", [&context](const Request& request, Response& response) {
    // The wrapper covers the path lookup alone. An unknown image becomes 404 before send_file
    // runs, and an error of send_file itself is not translated here.
    response.send_file(map_not_found([&] { return context.repo().catalogue().get_product_image_path(request.path_param("image_id")); }));
  });
  routes.del("/api/product-images/{image_id}", [&context](const Request& request, Response& response) {
    map_not_found([&] { context.repo().catalogue().delete_product_image(request.path_param("image_id")); });
    response.no_content();
  });
  routes.put("/api/products/{product_id}/images/order", [&context](const Request& request, Response& response) {
    // The ids are handed on in the order the parser returns them; this handler does not compare
    // them with the product's images.
    const auto image_ids = schemas::parse_ImageOrder(request.body);
    response.json(map_store_errors(
        [&] { return context.repo().catalogue().reorder_product_images(request.path_param("product_id"), image_ids); }));
  });
}

}  // namespace

void register_catalogue_routes(Routes& routes, ConsoleContext& context) {
  register_creative_card_routes(routes, context);
  register_product_routes(routes, context);
  register_product_image_routes(routes, context);
}

}  // namespace korv::console
