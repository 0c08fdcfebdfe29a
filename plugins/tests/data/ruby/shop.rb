require "json"
require_relative "../lib/x"

module Shop
  VERSION = "1.0"
  Base = ActiveRecord::Base
  A, B = 1, 2

  class Admin::User < Base
    include Comparable, Enumerable
    attr_accessor :name, "email"
    has_many :line_items

    def self.build(attrs)
      new(attrs)
    end

    def initialize(name)
      @name = name
      @@count += 1
    end

    def to_s
      name
    end

    private

    attr_reader :secret

    def hidden; end

    public

    def shown; end

    class << self
      def factory; end
    end

    protected def guarded; end

    def after_guarded; end
  end
end

def run; end
