namespace kestrand {}
