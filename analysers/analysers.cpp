namespace kl_placeholder {}
