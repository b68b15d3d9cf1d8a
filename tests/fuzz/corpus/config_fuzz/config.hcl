default_model = "anthropic/claude"
max_tool_rounds = 20

providers {
  name = "anthropic"
  api_key = env("KEY")
  models = ["a", "b"]
}

search {
  timeout = 10
  engine "ddg" {
    enabled = true
    weight = 1.5
  }
}
